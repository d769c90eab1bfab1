// The live system view's pure part: the eight metric tiles, the ring of the
// last two minutes of monitor samples, and every piece of markup and text
// the view draws from a /live answer. No browser calls, so the tests build
// it for the host too. Single-threaded like the page.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/text.h"

namespace live {

using dash::Json;

enum class Kind { percent, watts, degrees, mebibytes, bytes, rate };
// Where a tile's plot tops out.
enum class Scale { hundred, power_limit, vram_total, ram_total, traffic };

struct Series {
  std::string_view key;  // the sample key
  std::string_view label;
};

struct Tile {
  std::string_view key;
  std::string_view label;
  std::vector<Series> series;  // one, or two for network and disk
  Kind kind;
  Scale scale;
};

// The fixed table, in the order the tiles stand in the grid.
const std::vector<Tile>& tiles();
// One tile's card, with an empty plot.
std::string tile_markup(const Tile& tile);

constexpr size_t ring_capacity = 120;

// The newest samples, oldest first, and the last sequence number seen.
class Ring {
 public:
  // Appends the answer's samples; an answer whose `seq` is below the last one
  // comes from a restarted worker, so the old history goes first.
  void take(const Json& answer);
  uint64_t seq() const { return seq_; }
  const std::deque<Json>& samples() const { return samples_; }
  bool empty() const { return samples_.empty(); }

 private:
  std::deque<Json> samples_;
  uint64_t seq_ = 0;
};

// A sample's value for a key; none when missing or not a number.
std::optional<double> value_of(const Json& sample, std::string_view key);
// The largest value of all the tile's series over the ring, 0 when none.
double peak(const Tile& tile, const Ring& ring);
double scale(const Tile& tile, const Json& answer, double peak);

// The plot's SVG content: base line, then per series an area (first only) and a line.
std::string plot(const Tile& tile, const Ring& ring, double scale);
// The big value of the newest sample, with its unit in <small>.
std::string value_line(const Tile& tile, const Ring& ring, const Json& answer);
// "avg … · peak …", or for two series the second's current rate and the peak.
std::string sub_line(const Tile& tile, const Ring& ring, const Json& answer);
// A value in the tile's plain format ("12 %", "1.5 W", "3.2 KB/s"); "—" when missing.
std::string plain(Kind kind, std::optional<double> value);

struct Tip {
  double cross_percent;  // left of the cross-hair, percent of the plot width
  double tip_percent;    // left of the read-out, kept inside the plot
  std::string text;
};
// The read-out for a pointer at `fraction` (0..1) of the plot width; none off the ring.
std::optional<Tip> tip(const Tile& tile, const Ring& ring, double fraction);

struct Status {
  std::string dot;  // class of the dot: g, a or r
  std::string text;
};
// LIVE while the newest sample is under 6 s old at the answer's `now`, else DELAYED.
Status freshness(const Ring& ring, const Json& answer);
std::string status_markup(const Status& status);

// The overview's GPU card.
struct GpuCard {
  std::string value;  // markup
  std::string sub;    // text
  double vram_percent = 0;
};
GpuCard gpu_card(const Json& gpu);
// The rows of "GPU details", escaped.
std::string gpu_details(const Json& gpu, const Json& energy_wh);
std::string apps_heading(const Json& apps);
std::string apps_markup(const Json& apps, const Json& gpu);
// The drives' meters, the memory commit and the PC's uptime.
std::string drives_markup(const Json& answer);

struct Core {
  std::string title;
  double percent;  // 0..100
};
std::vector<Core> cores(const Json& cpu);
std::string core_markup(size_t index);

// Milliseconds until the next tick, counted from the start of this one.
int next_tick_ms(bool relay, double elapsed_ms);

}  // namespace live
