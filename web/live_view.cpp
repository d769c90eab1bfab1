/*
 * Turns the monitor's answers into numbers, text and markup, keeping no state beyond the fixed
 * tile table; the sample history lives in the caller's Ring. To draw a tile, take the answer into
 * the Ring first, then pass peak() to scale() and that result to plot(), while value_line() and
 * sub_line() read the same Ring. Current tile readings come from the samples but limits and totals
 * from the answer, so both should belong to the same poll. A sample value that is missing or not
 * numeric travels as an empty optional, which text shows as a dash and the plot skips.
 */
#include "web/live_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace live {

namespace {
using dash::at;
using dash::esc;
using dash::num;

// Indexed by a series' position in its tile, by both the legend and the plot, so a third series in
// a tile would need a third colour here.
constexpr const char* colours[] = {"#3987e5", "#d95926"};
constexpr double mib = 1048576.0;
constexpr double gib = 1073741824.0;

// The first snprintf measures and the second writes. The extra byte holds the terminating zero,
// which the resize then drops. Values go through C varargs, so pass a std::string as c_str() and
// keep each type in step with the pattern.
template <class... Values>
std::string format(const char* pattern, Values... values) {
  int length = std::snprintf(nullptr, 0, pattern, values...);
  if (length <= 0) return "";
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), pattern, values...);
  text.resize(static_cast<size_t>(length));
  return text;
}

// Numeric strings, booleans and null count as missing, and so do infinities and NaN, which would
// otherwise reach llround and the plot coordinates.
std::optional<double> number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  double n = value.get<double>();
  if (!std::isfinite(n)) return std::nullopt;
  return n;
}

std::string whole(std::optional<double> value) {
  return value ? format("%lld", std::llround(*value)) : std::string("—");
}

// The division comes before the rounding: 1536 with two places and a divisor of 1024 gives "1.50".
std::string decimals(std::optional<double> value, int places, double divisor = 1) {
  return value ? format("%.*f", places, *value / divisor) : std::string("—");
}

std::string rate(std::optional<double> value) {
  return value ? dash::bytes(*value) + "/s" : std::string("—");
}

// A total of zero or less gives "0.0" instead of dividing by it, and the clamp keeps a bar inside
// its track. For example, 3 of 8 gives "37.5".
std::string percent_width(double part, double whole_value) {
  double percent = whole_value > 0 ? std::clamp(part * 100 / whole_value, 0.0, 100.0) : 0;
  return format("%.1f", percent);
}

// Samples without the key are left out, so the result can be shorter than the ring and its
// positions don't match sample positions. The series index is not checked here, unlike in
// newest().
std::vector<double> values(const Tile& tile, const Ring& ring, size_t series) {
  std::vector<double> found;
  for (const Json& sample : ring.samples()) {
    if (auto value = value_of(sample, tile.series[series].key)) found.push_back(*value);
  }
  return found;
}

// Looks at the last sample alone: if that one lacks the key the result is empty, even when older
// samples have a value.
std::optional<double> newest(const Tile& tile, const Ring& ring, size_t series) {
  if (ring.empty() || series >= tile.series.size()) return std::nullopt;
  return value_of(ring.samples().back(), tile.series[series].key);
}

// For totals and limits, where zero means there is nothing to divide by or show; callers then use
// their fallback.
std::optional<double> positive(const Json& value) {
  auto n = number(value);
  return n && *n > 0 ? n : std::nullopt;
}

std::string row(std::string_view name, const std::string& value) {
  return "<div><span>" + esc(name) + "</span><b>" + esc(value) + "</b></div>";
}

// The name and value are escaped, but the class and width go in as they are, so pass a fixed class
// and a width from percent_width().
std::string meter(const std::string& name, const std::string& bar_class, const std::string& width,
                  const std::string& value) {
  return "<div class=\"meter\"><span>" + esc(name) + "</span><div class=\"" + bar_class +
         "\"><i style=\"width:" + width + "%\"></i></div><b>" + esc(value) + "</b></div>";
}
}  // namespace

// A tile's key names its page elements and selects special cases, while a series' key is looked up
// in the samples. They differ for the two-series tiles: "net" reads "nd" and "nu".
const std::vector<Tile>& tiles() {
  static const std::vector<Tile> table = {
      {"gl", "GPU load", {{"gl", "GPU load"}}, Kind::percent, Scale::hundred},
      {"gp", "GPU power", {{"gp", "GPU power"}}, Kind::watts, Scale::power_limit},
      {"gt", "GPU temp", {{"gt", "GPU temp"}}, Kind::degrees, Scale::hundred},
      {"vr", "VRAM", {{"vr", "VRAM"}}, Kind::mebibytes, Scale::vram_total},
      {"cpu", "CPU load", {{"cpu", "CPU load"}}, Kind::percent, Scale::hundred},
      {"ram", "RAM", {{"ram", "RAM"}}, Kind::bytes, Scale::ram_total},
      {"net", "Network", {{"nd", "Down"}, {"nu", "Up"}}, Kind::rate, Scale::traffic},
      {"disk", "Disk", {{"dr", "Read"}, {"dw", "Write"}}, Kind::rate, Scale::traffic},
  };
  return table;
}

// The ids v-, s- and p- plus the tile key are where the value, the sub line and the plot go later.
// The viewBox is 119 wide because 120 samples one unit apart span x 0 to 119, the same grid plot()
// and tip() use.
std::string tile_markup(const Tile& tile) {
  std::string key(tile.key), legend;
  if (tile.series.size() == 2) {
    legend = "<span class=\"leg\">";
    for (size_t i = 0; i < 2; ++i) {
      legend += "<span><i style=\"background:" + std::string(colours[i]) + "\"></i>" +
                esc(tile.series[i].label) + "</span>";
    }
    legend += "</span>";
  }
  return "<div class=\"card mt\"><div class=\"k\"><span>" + esc(tile.label) + "</span>" + legend +
         "</div><div class=\"v\" id=\"v-" + key + "\">—</div><div class=\"s\" id=\"s-" + key +
         "\"></div><div class=\"plot\" id=\"p-" + key +
         "\"><svg viewBox=\"0 0 119 58\" preserveAspectRatio=\"none\"></svg><span class=\"xh\" hidden></span>"
         "<span class=\"tip\" hidden></span></div></div>";
}

void Ring::take(const Json& answer) {
  double seq = num(at(answer, "seq"));
  // Converting a negative double to an unsigned integer is undefined, hence the test before the
  // cast.
  uint64_t next = seq > 0 ? static_cast<uint64_t>(seq) : 0;
  // This must compare with the old seq_ before it is overwritten. An equal or higher number keeps
  // the history, and the samples are then appended without a check for repeats.
  if (next < seq_) samples_.clear();
  seq_ = next;
  for (const Json& sample : dash::list(at(answer, "samples"))) samples_.push_back(sample);
  while (samples_.size() > ring_capacity) samples_.pop_front();
}

std::optional<double> value_of(const Json& sample, std::string_view key) { return number(at(sample, key)); }

double peak(const Tile& tile, const Ring& ring) {
  double highest = 0;
  bool any = false;
  for (size_t s = 0; s < tile.series.size(); ++s) {
    for (double value : values(tile, ring, s)) {
      // The first value replaces the initial 0 instead of competing with it, so readings of -3 and
      // -1 give -1, not 0.
      highest = any ? std::max(highest, value) : value;
      any = true;
    }
  }
  return highest;
}

// The result is in the unit of the tile's samples: percent, watts, degrees, MiB or bytes. Limits
// that are missing or zero fall back to a fixed top, so plot() gets a positive scale.
double scale(const Tile& tile, const Json& answer, double peak_value) {
  const Json& gpu = at(answer, "gpu");
  switch (tile.scale) {
    case Scale::hundred:
      return 100;
    case Scale::power_limit:
      return positive(at(gpu, "power_limit")).value_or(150);
    case Scale::vram_total:
      return positive(at(gpu, "mem_total")).value_or(8192);
    case Scale::ram_total:
      return positive(at(at(answer, "ram"), "total")).value_or(1);
    case Scale::traffic:
      // Leaves 15% of headroom above the peak, with a floor so that a trickle of traffic doesn't
      // fill the plot: a peak of 1,000,000 gives 1,150,000, but a peak of 2,000 gives 102,400.
      return std::max(peak_value * 1.15, 102400.0);
  }
  return 100;
}

std::string plot(const Tile& tile, const Ring& ring, double scale_value) {
  std::string svg =
      "<line x1=\"0\" x2=\"119\" y1=\"57.5\" y2=\"57.5\" stroke=\"rgba(255,255,255,.08)\" "
      "vector-effect=\"non-scaling-stroke\"/>";
  const auto& samples = ring.samples();
  const long n = static_cast<long>(samples.size());
  for (size_t s = 0; s < tile.series.size(); ++s) {
    std::string points;
    long first_x = 0, last_x = 0;
    for (long i = 0; i < n; ++i) {
      auto value = value_of(samples[static_cast<size_t>(i)], tile.series[s].key);
      // A gap adds no point, so the line runs straight between the samples on either side of it.
      if (!value) continue;
      // Samples are aligned to the right, with the newest at x 119: three samples land on 117, 118
      // and 119. This relies on the ring holding at most 120, and tip() reverses the same formula.
      long x = 120 - n + i;
      double share = scale_value > 0 ? std::clamp(*value / scale_value, 0.0, 1.0) : 0;
      if (points.empty()) first_x = x;
      last_x = x;
      if (!points.empty()) points += ' ';
      // SVG's y grows downwards, so a share of 0 sits at 56 and a full one at 4, which leaves room
      // for the stroke at both edges.
      points += format("%ld,%.1f", x, 56 - 52 * share);
    }
    if (points.empty()) continue;
    std::string colour = colours[s];
    if (s == 0) {
      // The area is closed by dropping to y 57 below the first and last points actually drawn, so
      // it doesn't spread under the part of the plot that has no samples yet.
      svg += "<polygon fill=\"" + colour + "\" fill-opacity=\".12\" points=\"" + format("%ld,57 ", first_x) +
             points + format(" %ld,57", last_x) + "\"/>";
    }
    svg += "<polyline fill=\"none\" stroke=\"" + colour +
           "\" stroke-width=\"2\" stroke-linejoin=\"round\" vector-effect=\"non-scaling-stroke\" points=\"" +
           points + "\"/>";
  }
  return svg;
}

// Returns markup, so the caller must not escape it again. Power and temperature are picked by key
// before the switch because they also show a limit from the answer.
std::string value_line(const Tile& tile, const Ring& ring, const Json& answer) {
  auto value = newest(tile, ring, 0);
  const Json& gpu = at(answer, "gpu");
  if (tile.key == "gp") {
    return decimals(value, 1) + "<small>W / " + whole(positive(at(gpu, "power_limit"))) + " W</small>";
  }
  if (tile.key == "gt") {
    return whole(value) + "<small>°C · limit " + whole(number(at(gpu, "temp_limit"))) + "°</small>";
  }
  switch (tile.kind) {
    case Kind::percent:
      return whole(value) + "<small>%</small>";
    case Kind::mebibytes: {
      auto total = positive(at(gpu, "mem_total"));
      // Both figures are in MiB: 6144 of 8192 reads "6.00" and "/ 8 GB".
      return decimals(value, 2, 1024) + "<small>/ " +
             (total ? format("%lld", std::llround(*total / 1024)) : std::string("—")) + " GB</small>";
    }
    case Kind::bytes:
      return decimals(value, 1, gib) + "<small>/ " +
             decimals(number(at(at(answer, "ram"), "total")), 1, gib) + " GB</small>";
    case Kind::rate:
      return "<span>" + esc(rate(value)) + "</span>";
    default:
      return esc(plain(tile.kind, value));
  }
}

std::string plain(Kind kind, std::optional<double> value) {
  if (!value) return "—";
  switch (kind) {
    case Kind::percent:
      return whole(value) + " %";
    case Kind::watts:
      return decimals(value, 1) + " W";
    case Kind::degrees:
      return whole(value) + " °C";
    case Kind::mebibytes:
      return decimals(value, 2, 1024) + " GB";
    case Kind::bytes:
      return decimals(value, 1, gib) + " GB";
    case Kind::rate:
      return rate(value);
  }
  return "—";
}

// Returns escaped text. With two series the peak covers both, although the rate in front belongs
// to the second one, since value_line() already shows the first.
std::string sub_line(const Tile& tile, const Ring& ring, const Json& answer) {
  double highest = peak(tile, ring);
  if (tile.series.size() == 2) {
    std::string busy;
    if (tile.key == "disk" && dash::truthy(at(answer, "disk_ok"))) {
      busy = " · " + whole(number(at(answer, "disk_busy"))) + "% busy";
    }
    return esc(std::string(tile.series[1].label) + " " + rate(newest(tile, ring, 1)) + busy + " · peak " +
               rate(highest));
  }
  std::vector<double> found = values(tile, ring, 0);
  if (found.empty()) return "not available";
  double sum = 0;
  for (double value : found) sum += value;
  // The average divides by the number of readings found, not by the ring's size, so gaps don't
  // pull it down. The early return above keeps that count from being zero.
  return esc("avg " + plain(tile.kind, sum / static_cast<double>(found.size())) + " · peak " +
             plain(tile.kind, highest));
}

// Maps the pointer to one of the 120 slots and then back to a sample. With 30 samples the slots 90
// to 119 are filled: a fraction of 1 gives slot 119 and index 29, while 0.5 rounds to slot 60 and
// index -30, hence no read-out.
std::optional<Tip> tip(const Tile& tile, const Ring& ring, double fraction) {
  const auto& samples = ring.samples();
  const long n = static_cast<long>(samples.size());
  long x = std::lround(std::clamp(fraction, 0.0, 1.0) * 119);
  long index = x - (120 - n);
  if (index < 0 || index >= n) return std::nullopt;
  const Json& sample = samples[static_cast<size_t>(index)];
  std::string text;
  for (const Series& series : tile.series) {
    if (!text.empty()) text += " · ";
    if (tile.series.size() == 2) text += std::string(series.label) + " ";
    text += plain(tile.kind, value_of(sample, series.key));
  }
  // The age is measured against the newest sample, not the current time, so the rightmost point
  // reads "0s ago" even when polling has stalled.
  double age = num(at(samples.back(), "t")) - num(at(sample, "t"));
  text += format(" · %llds ago", std::llround(std::max(age, 0.0)));
  double left = static_cast<double>(x) / 119 * 100;
  // The cross-hair keeps its true position while the read-out is held between 22% and 78%, so near
  // an edge the two no longer line up.
  return Tip{left, std::clamp(left, 22.0, 78.0), text};
}

Status freshness(const Ring& ring, const Json& answer) {
  if (ring.empty()) return {"a", "DELAYED"};
  auto t = value_of(ring.samples().back(), "t");
  auto now = number(at(answer, "now"));
  // Both times come from the monitor's data, so the browser's own clock plays no part. If either
  // is missing the view counts as delayed.
  if (t && now && *now - *t < 6) return {"g", "LIVE"};
  return {"a", "DELAYED"};
}

std::string status_markup(const Status& status) {
  return "<i class=\"dot " + status.dot + "\"></i>" + esc(status.text);
}

GpuCard gpu_card(const Json& gpu) {
  if (!dash::truthy(at(gpu, "ok"))) return {"—", "", 0};
  auto power = number(at(gpu, "power"));
  auto used = number(at(gpu, "mem_used"));
  auto total = number(at(gpu, "mem_total"));
  GpuCard card;
  card.value = whole(number(at(gpu, "util"))) + "<small>%</small>";
  card.sub = (power ? whole(power) + " W" : std::string("—")) + " · " + whole(number(at(gpu, "temp"))) +
             "°C · VRAM " + decimals(used, 1, 1024) + "/" + decimals(total, 1, 1024) + " GB";
  // Needs both readings and a total above zero: 6144 of 8192 gives 75, and anything missing leaves
  // the bar empty.
  card.vram_percent = total && *total > 0 && used ? std::clamp(*used * 100 / *total, 0.0, 100.0) : 0;
  return card;
}

// The values are passed as plain text because row() escapes them. One missing reading shows as a
// dash in its own row and leaves the others alone.
std::string gpu_details(const Json& gpu, const Json& energy_wh) {
  if (!dash::truthy(at(gpu, "ok"))) return row("GPU", "not readable");
  auto n = [&](const char* key) { return number(at(gpu, key)); };
  auto pair = [&](const char* a, const char* b, const char* unit) {
    return whole(n(a)) + " / " + whole(n(b)) + unit;
  };
  std::string fan = "—";
  // Rounded before the test, so a speed of 0.4 also reads as stopped rather than as a bare "0 %".
  if (auto speed = n("fan")) fan = std::llround(*speed) == 0 ? "0 % (stopped)" : whole(speed) + " %";
  std::string throttle;
  for (const Json& reason : dash::list(at(gpu, "throttle"))) {
    if (!throttle.empty()) throttle += ", ";
    throttle += dash::show(reason);
  }
  std::string energy = "—";
  if (auto wh = number(energy_wh))
    energy = *wh >= 1000 ? format("%.2f kWh", *wh / 1000) : format("%.1f Wh", *wh);
  std::string driver = dash::show(at(gpu, "driver"));
  auto pcie_rate = [&](const char* key) {
    auto kib = n(key);
    // The reading is in KiB per second, while rate() expects bytes.
    return kib ? rate(*kib * 1024) : std::string("—");
  };
  return row("Core clock", pair("clock", "clock_max", " MHz")) +
         row("Memory clock", pair("mclock", "mclock_max", " MHz")) +
         row("Memory controller", n("mem_util") ? whole(n("mem_util")) + " %" : "—") + row("Fan", fan) +
         row("Power state", n("pstate") ? "P" + whole(n("pstate")) : "—") +
         row("PCIe link", dash::truthy(at(gpu, "pcie_gen"))
                              ? "Gen " + whole(n("pcie_gen")) + " x" + whole(n("pcie_width"))
                              : "—") +
         row("PCIe to GPU", pcie_rate("pcie_rx")) + row("PCIe from GPU", pcie_rate("pcie_tx")) +
         row("Encoder / decoder", whole(n("enc")) + " % / " + whole(n("dec")) + " %") +
         row("Clock limited by", throttle.empty() ? "nothing" : throttle) + row("GPU energy used", energy) +
         row("Driver", driver.empty() ? "—" : driver);
}

namespace {
// One app with a positive figure is enough. The heading and the list both ask this function, so
// they switch between the two layouts together.
bool any_vram(const Json& apps) {
  for (const Json& app : dash::list(apps)) {
    if (positive(at(app, "vram"))) return true;
  }
  return false;
}
}  // namespace

std::string apps_heading(const Json& apps) { return any_vram(apps) ? "VRAM by app" : "Apps using the GPU"; }

std::string apps_markup(const Json& apps, const Json& gpu) {
  std::vector<Json> found = dash::list(apps);
  if (found.empty())
    return "<div style=\"color:var(--tx3);font-size:12.5px\">No apps are using the GPU.</div>";
  auto name_of = [](const Json& app) {
    std::string name = dash::show(at(app, "name"));
    double count = num(at(app, "count"));
    if (count > 1) name += format(" ×%lld", std::llround(count));
    return name;
  };
  if (!any_vram(apps)) {
    std::string chips = "<div class=\"chips\">";
    for (const Json& app : found) chips += "<span class=\"chip\">" + esc(name_of(app)) + "</span>";
    return chips + "</div>";
  }
  double total = num(at(gpu, "mem_total"));
  std::string rows;
  for (const Json& app : found) {
    auto vram = positive(at(app, "vram"));
    // An app's figure is in bytes but the card's total is in MiB, hence the division: 2147483648
    // bytes are 2048 MiB, a quarter of 8192. An app without a figure keeps its row, with an empty
    // bar and a dash.
    rows += meter(name_of(app), "bar blue", percent_width(vram.value_or(0) / mib, total),
                  vram ? dash::bytes(*vram) : "—");
  }
  return rows;
}

std::string drives_markup(const Json& answer) {
  std::string rows;
  for (const Json& drive : dash::list(at(answer, "drives"))) {
    // The bar shows the used share while the text gives the free space.
    rows += meter(dash::show(at(drive, "name")), "bar",
                  percent_width(num(at(drive, "used")), num(at(drive, "total"))),
                  dash::bytes(num(at(drive, "free"))) + " free");
  }
  const Json& ram = at(answer, "ram");
  double used = num(at(ram, "commit_used")), total = num(at(ram, "commit_total"));
  rows += meter("Memory commit", "bar", percent_width(used, total),
                format("%.1f / %.1f GB", used / gib, total / gib));
  rows += "<div class=\"meter\"><span>PC uptime</span><span></span><b>" +
          esc(dash::dur(num(at(answer, "pc_uptime")))) + "</b></div>";
  return rows;
}

std::vector<Core> cores(const Json& cpu) {
  std::vector<Core> found;
  for (const Json& load : dash::list(at(cpu, "cores"))) {
    double percent = std::clamp(num(load), 0.0, 100.0);
    // The size is read before the push, so numbering starts at 0. The title keeps the reported
    // load, and just the bar's percent is clamped.
    found.push_back({format("Core %zu: %lld %%", found.size(), std::llround(num(load))), percent});
  }
  return found;
}

std::string core_markup(size_t index) {
  return format("<div class=\"core\"><div class=\"trk\"><i></i></div><small>%zu</small></div>", index);
}

int next_tick_ms(bool relay, double elapsed_ms) {
  double period = relay ? 2000 : 1000;
  // Subtracting the time already spent keeps ticks evenly spaced, and the floor leaves a pause
  // after a slow answer: without the relay, 300 ms spent gives 700, and 950 gives 150.
  return static_cast<int>(std::max(period - elapsed_ms, 150.0));
}

}  // namespace live
