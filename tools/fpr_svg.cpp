/*
 * Turns measured points into a standalone SVG by printing elements straight to a file, with no
 * document tree in between. write_svg works out the grid of panels from the distinct entry counts,
 * then for each panel builds a Frame, draws the axes and passes filtered lists of point pointers
 * to series. The last grid cell goes to the legend, which repeats the colours and dashes of the
 * lines. Later elements paint over earlier ones, so the order of calls is also the stacking order:
 * grid, blocked layouts, split-block, growing.
 */
#include "fpr_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace tarnwick::fpr {
namespace {

// Panel geometry in SVG user units; three panels a row, two rows.
constexpr double panel_w = 310, panel_h = 290;
// The padding leaves a plot area of 310 - 58 - 14 = 238 by 290 - 30 - 44 = 216 units. The axis
// captions sit 40 units left of it and 32 below it, and the title 10 above, so these margins have
// to stay larger than those offsets.
constexpr double pad_left = 58, pad_right = 14, pad_top = 30, pad_bottom = 44;
constexpr double title_h = 36;
constexpr int columns = 3;
// Decades shown: target 1e-4..1e-1 (with a margin), measured 1e-7..1.
constexpr double x_lo = -4.2, x_hi = -0.8, y_lo = -7.0, y_hi = 0.0;

// Indexed by a bucket size's position modulo the table length, so a seventh size starts again at
// the first colour.
const char *const colours[] = {"#d62728", "#ff7f0e", "#2ca02c", "#1f77b4", "#9467bd", "#8c564b"};

// Maps rates to SVG coordinates on log axes. SVG's y grows downwards, so y_hi lands on the top
// edge and y_lo on the bottom one: a target of 0.001 lies (-3 + 4.2) / 3.4 * 238 = 84 units from
// the left. Nothing is clamped, and x() and y() need a rate above zero because log10(0) is minus
// infinity; y_log takes an exponent directly and has no such limit.
struct Frame {
  double left, top;  // of the plot area
  double width() const { return panel_w - pad_left - pad_right; }
  double height() const { return panel_h - pad_top - pad_bottom; }
  double x(double rate) const { return left + (std::log10(rate) - x_lo) / (x_hi - x_lo) * width(); }
  double y_log(double log_rate) const { return top + (y_hi - log_rate) / (y_hi - y_lo) * height(); }
  double y(double rate) const { return y_log(std::log10(rate)); }
};

// Only whole multiples of 1024 are shown in KiB: 32768 gives "32 KiB buckets", while 1536 stays
// "1536-byte buckets".
std::string bucket_label(unsigned bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB buckets";
  return std::to_string(bytes) + "-byte buckets";
}

// A comma goes in wherever the digits still to come are a multiple of three. For 10000 that is at
// i = 2, with three digits left, giving "10,000"; the i != 0 test stops 100000 from starting with
// a comma.
std::string thousands(int v) {
  const std::string digits = std::to_string(v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i++) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void axes(FILE *out, const Frame &f, int entries) {
  std::fprintf(out, "<g font-size=\"11\" fill=\"#333\">\n");
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"13\" font-weight=\"bold\">", f.left,
               f.top - 10);
  std::fprintf(out, "entries = %s</text>\n", thousands(entries).c_str());
  // These are the whole decades inside x_lo..x_hi, written out by hand, so a change to that range
  // needs a change here too.
  for (int d = -4; d <= -1; d++) {
    const double x = f.x(std::pow(10.0, d));
    std::fprintf(out,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e4e4e4\"/>\n"
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n",
                 x, f.top, x, f.top + f.height(), x, f.top + f.height() + 15, std::pow(10.0, d));
  }
  for (int d = static_cast<int>(y_lo); d <= static_cast<int>(y_hi); d++) {
    const double y = f.y_log(d);
    std::fprintf(out,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#e4e4e4\"/>\n"
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">",
                 f.left, y, f.left + f.width(), y, f.left - 5, y + 4);
    // SVG text has no power notation, so the exponent is a smaller tspan raised by 5 units; 10 to
    // the power 0 is simply written as 1.
    if (d == 0) {
      std::fprintf(out, "1</text>\n");
    } else {
      std::fprintf(out, "10<tspan dy=\"-5\" font-size=\"8\">%d</tspan></text>\n", d);
    }
  }
  std::fprintf(out,
               "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" "
               "stroke=\"#999\"/>\n",
               f.left, f.top, f.width(), f.height());
  std::fprintf(out,
               "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">target rate (error)</text>\n",
               f.left + f.width() / 2, f.top + f.height() + 32);
  std::fprintf(out,
               "<text transform=\"translate(%.1f %.1f) rotate(-90)\" text-anchor=\"middle\">"
               "measured false-positive rate</text>\n",
               f.left - 40, f.top + f.height() / 2);
  // The ideal: measured equals target.
  std::fprintf(out,
               "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#555\" "
               "stroke-dasharray=\"5 4\"/>\n",
               f.x(std::pow(10.0, x_lo)), f.y(std::pow(10.0, x_lo)), f.x(std::pow(10.0, x_hi)),
               f.y(std::pow(10.0, x_hi)));
  std::fprintf(out, "</g>\n");
}

// How a series is drawn: bloom_init_size's filters solid with round markers,
// bloom_init_accurate's dotted with squares (skipping the targets its layout
// does not reach), the split-block layout's in its own colour, dashed, with
// diamonds.
enum class Style { plain, accurate, split_block, growing };

const char *const split_block_colour = "#6a3d9a";
const char *const growing_colour = "#17becf";

// x and y are the middle of the marker. A circle takes them as they are, while the square is
// shifted by half its side and the two path shapes start from their top corner and continue in
// relative steps.
void marker(FILE *out, Style style, double x, double y, const char *colour) {
  switch (style) {
    case Style::plain:
      std::fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2.5\" fill=\"%s\"/>\n", x, y, colour);
      break;
    case Style::accurate:
      std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"5\" height=\"5\" fill=\"%s\"/>\n",
                   x - 2.5, y - 2.5, colour);
      break;
    case Style::split_block:
      std::fprintf(out, "<path d=\"M%.1f %.1f l3.5 3.5 l-3.5 3.5 l-3.5 -3.5 z\" fill=\"%s\"/>\n", x,
                   y - 3.5, colour);
      break;
    case Style::growing:
      std::fprintf(out, "<path d=\"M%.1f %.1f l4 7 l-8 0 z\" fill=\"%s\"/>\n", x, y - 4, colour);
      break;
  }
}

// The result is pasted directly after the previous attribute's closing quote, hence the leading
// space; a solid line adds nothing.
const char *dashes(Style style) {
  switch (style) {
    case Style::plain:
      return "";
    case Style::accurate:
      return " stroke-dasharray=\"2 3\"";
    case Style::split_block:
      return " stroke-dasharray=\"7 3\"";
    case Style::growing:
      return " stroke-dasharray=\"1 2 6 2\"";
  }
  return "";
}

// One series in one panel: a line through the measured rates, broken where
// no false positive was seen; those points sit on the bottom edge as open
// circles.
void series(FILE *out, const Frame &f, std::vector<const Point *> pts, const char *colour,
            Style style) {
  // pts is this function's own copy, so sorting leaves the caller's list alone. Descending targets
  // make the line run from right to left, joining neighbouring targets whatever order the points
  // came in.
  std::sort(pts.begin(), pts.end(),
            [](const Point *a, const Point *b) { return a->error > b->error; });
  const bool accurate = style == Style::accurate;
  std::string path;
  bool pen_down = false;
  for (const Point *p : pts) {
    // A refused target has no accurate measurement, so it gets no marker, and lifting the pen
    // keeps the line from bridging the gap.
    if (accurate && !p->reachable) {
      pen_down = false;
      continue;
    }
    const std::int64_t positives = accurate ? p->accurate_false_positives : p->false_positives;
    const double rate = accurate ? p->accurate_measured() : p->measured();
    // Zero has no place on a log axis, so this must come before f.y(rate). With no queries the
    // rate is 0/0, but positives is then zero as well and the NaN goes unused.
    if (positives == 0) {
      std::fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"white\" stroke=\"%s\"/>\n",
                   f.x(p->error), f.y_log(y_lo), colour);
      pen_down = false;
      continue;
    }
    char step[64];
    // M starts a new stretch and L extends the current one: rates seen, seen, none, seen give "M L
    // M". The last M draws no line by itself, so a lone point shows only through its marker.
    std::snprintf(step, sizeof step, "%c%.1f %.1f ", pen_down ? 'L' : 'M', f.x(p->error),
                  f.y(rate));
    path += step;
    pen_down = true;
    marker(out, style, f.x(p->error), f.y(rate), colour);
  }
  // Nothing is plotted when the list is empty or no point had a drawable rate, which avoids a path
  // element without data.
  if (!path.empty()) {
    std::fprintf(out, "<path d=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.8\"%s/>\n",
                 path.c_str(), colour, dashes(style));
  }
}

void legend(FILE *out, double left, double top, std::span<const unsigned> cache_sizes,
            const std::vector<std::string> &notes) {
  std::fprintf(out, "<g font-size=\"12\" fill=\"#333\">\n");
  double y = top;
  for (std::size_t c = 0; c < cache_sizes.size(); c++, y += 22) {
    // Must use the same index rule as the series calls in write_svg, or the key would name the
    // wrong lines.
    const char *colour = colours[c % std::size(colours)];
    std::fprintf(out,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                 "stroke-width=\"1.8\"/><circle cx=\"%.1f\" cy=\"%.1f\" r=\"2.5\" fill=\"%s\"/>\n"
                 "<text x=\"%.1f\" y=\"%.1f\">%s%s</text>\n",
                 left, y, left + 30, y, colour, left + 15, y, colour, left + 40, y + 4,
                 bucket_label(cache_sizes[c]).c_str(), cache_sizes[c] == 32768 ? " (default)" : "");
  }
  std::fprintf(out,
               "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#555\" "
               "stroke-dasharray=\"5 4\"/><text x=\"%.1f\" y=\"%.1f\">ideal: measured = target"
               "</text>\n",
               left, y, left + 30, y, left + 40, y + 4);
  y += 22;
  std::fprintf(out,
               "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#555\" "
               "stroke-width=\"1.8\" stroke-dasharray=\"2 3\"/><rect x=\"%.1f\" y=\"%.1f\" "
               "width=\"5\" height=\"5\" fill=\"#555\"/><text x=\"%.1f\" y=\"%.1f\">"
               "bloom_init_accurate</text>\n",
               left, y, left + 30, y, left + 12.5, y - 2.5, left + 40, y + 4);
  y += 22;
  std::fprintf(out,
               "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
               "stroke-width=\"1.8\"%s/>",
               left, y, left + 30, y, split_block_colour, dashes(Style::split_block));
  marker(out, Style::split_block, left + 15, y, split_block_colour);
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">split-block layout (sbbf_init)</text>\n",
               left + 40, y + 4);
  y += 22;
  std::fprintf(out,
               "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
               "stroke-width=\"1.8\"%s/>",
               left, y, left + 30, y, growing_colour, dashes(Style::growing));
  marker(out, Style::growing, left + 15, y, growing_colour);
  std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\">growing from 10,000 (sbbf_grow_init)</text>\n",
               left + 40, y + 4);
  y += 22;
  std::fprintf(out,
               "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"white\" stroke=\"#555\"/>"
               "<text x=\"%.1f\" y=\"%.1f\">no false positive seen</text>\n",
               left + 15, y, left + 40, y + 4);
  y += 20;
  // Notes are written verbatim as element content, so they must arrive as valid XML text, with &
  // and < already escaped.
  for (const std::string &line : notes) {
    y += 15;
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\" fill=\"#555\">%s</text>\n",
                 left, y, line.c_str());
  }
  std::fprintf(out, "</g>\n");
}

}  // namespace

bool write_svg(const char *path, const std::vector<Point> &points,
               std::span<const unsigned> cache_sizes, const std::vector<std::string> &notes) {
  std::vector<int> panels;
  for (const Point &p : points) {
    // Growing points do not open a panel of their own; they appear only where another point has
    // the same number of entries.
    if (!p.growing && std::find(panels.begin(), panels.end(), p.entries) == panels.end()) {
      panels.push_back(p.entries);
    }
  }
  std::sort(panels.begin(), panels.end());
  // One cell more than panels, for the legend.
  const auto cells = static_cast<int>(panels.size()) + 1;
  // Rounds up to whole rows: five panels and the legend make 6 cells and (6 + 2) / 3 = 2 rows, a
  // sixth panel makes 7 cells and 3 rows. With no points the legend still takes one cell.
  const int rows = (cells + columns - 1) / columns;
  const double width = panel_w * columns, height = title_h + panel_h * rows;

  FILE *out = std::fopen(path, "w");
  if (out == nullptr) return false;
  std::fprintf(out,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
               "viewBox=\"0 0 %.0f %.0f\" font-family=\"DejaVu Sans, Helvetica, Arial, "
               "sans-serif\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
               "<text x=\"%.1f\" y=\"24\" font-size=\"16\" text-anchor=\"middle\" fill=\"#222\">"
               "tarnwick: measured against target false-positive rate</text>\n",
               width, height, width, height, width / 2);
  // Cell n of the grid, counted row by row, has its top left corner here.
  const auto cell_left = [](int n) { return panel_w * (n % columns); };
  const auto cell_top = [](int n) {
    // The integer division has to happen before the multiplication by a double: cell 4 is in row
    // 1, so its top is 36 + 290 = 326.
    const int row = n / columns;
    return title_h + panel_h * row;
  };
  for (std::size_t i = 0; i < panels.size(); i++) {
    const Frame f{cell_left(static_cast<int>(i)) + pad_left,
                  cell_top(static_cast<int>(i)) + pad_top};
    axes(out, f, panels[i]);
    for (std::size_t c = 0; c < cache_sizes.size(); c++) {
      // Pointers into points stay valid because the vector is not changed while drawing.
      std::vector<const Point *> pts;
      for (const Point &p : points) {
        if (p.entries == panels[i] && !p.split_block && p.cache_size == cache_sizes[c]) {
          pts.push_back(&p);
        }
      }
      // The same points are drawn twice in one colour, since each carries the results of both
      // sizings; series picks the fields by style.
      series(out, f, pts, colours[c % std::size(colours)], Style::plain);
      series(out, f, pts, colours[c % std::size(colours)], Style::accurate);
    }
    std::vector<const Point *> split;
    for (const Point &p : points) {
      if (p.entries == panels[i] && p.split_block) split.push_back(&p);
    }
    series(out, f, split, split_block_colour, Style::split_block);
    std::vector<const Point *> grown;
    for (const Point &p : points) {
      if (p.entries == panels[i] && p.growing) grown.push_back(&p);
    }
    series(out, f, grown, growing_colour, Style::growing);
  }
  const int cell = cells - 1;
  legend(out, cell_left(cell) + pad_left, cell_top(cell) + pad_top, cache_sizes, notes);
  std::fprintf(out, "</svg>\n");
  // Output is buffered, so a failed write may surface only when fclose flushes the rest; its
  // result therefore decides what the caller is told.
  return std::fclose(out) == 0;
}

}  // namespace tarnwick::fpr
