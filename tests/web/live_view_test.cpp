/*
 * Feeds hand-built worker answers to the live page's functions and compares the markup, text and
 * numbers that come back. For the tiles, answer_with() builds an answer, Ring::take() adds its
 * samples to the history, and the plot, value, sub line and tip functions read that ring, some of
 * them next to the answer that holds limits and totals. The GPU, app, drive and core functions
 * take JSON directly. Expected strings are exact, so changed wording or rounding fails here.
 */
#include "web/live_view.h"

#include <gtest/gtest.h>

namespace {

using dash::Json;

const live::Tile& tile(std::string_view key) {
  for (const live::Tile& t : live::tiles()) {
    if (t.key == key) return t;
  }
  throw std::logic_error("no tile");
}

// An answer holding `count` samples, one a second, ending at seq `last` and time `now`.
Json answer_with(int count, int last, double now, const Json& values) {
  Json samples = Json::array();
  for (int i = 0; i < count; ++i) {
    Json sample = values;
    // With count 30 and last 130 the numbers run from 101 to 130, and the times below from now -
    // 29 to now.
    sample["seq"] = last - count + 1 + i;
    sample["t"] = now - (count - 1 - i);
    samples.push_back(sample);
  }
  return Json{{"seq", last}, {"now", now}, {"samples", samples}, {"ram", {{"total", 16.0 * (1 << 30)}}}};
}

TEST(FrontLiveTest, RingKeepsTheNewest120AndEmptiesOnAWorkerRestart) {
  live::Ring ring;
  ring.take(answer_with(100, 100, 1000, {{"cpu", 5}}));
  ring.take(answer_with(30, 130, 1030, {{"cpu", 6}}));
  // The numbers go on across the two answers, 1 to 100 and then 101 to 130. That is 130 samples
  // against a limit of 120, so the ten oldest fall out and 11 comes first.
  EXPECT_EQ(ring.samples().size(), 120u);
  EXPECT_EQ(ring.seq(), 130u);
  EXPECT_EQ(ring.samples().front()["seq"], 11);
  // Sequence numbers start again: the old history is not mixed in.
  ring.take(answer_with(3, 3, 2000, {{"cpu", 7}}));
  // A number that falls from 130 to 3 is the sign of the restart; appending instead would leave
  // 120 samples here.
  EXPECT_EQ(ring.samples().size(), 3u);
  EXPECT_EQ(ring.seq(), 3u);
  // An answer with nothing new keeps what is there.
  ring.take(Json{{"seq", 3}, {"samples", Json::array()}});
  EXPECT_EQ(ring.samples().size(), 3u);
}

// The drawing is 120 units wide with one unit per sample, the newest at x = 119. Zero lies at y =
// 56 and the full scale at y = 4, so 50 on a scale of 100 gives 56 - 52 * 0.5 = 30. The filled
// area closes a little lower, at y = 57.
TEST(FrontLiveTest, PlotPointsEndAtTheRightEdgeAndScaleToTheTile) {
  live::Ring ring;
  Json answer = answer_with(30, 30, 1000, {{"cpu", 50}, {"nd", 1000}, {"nu", 0}});
  ring.take(answer);
  std::string svg = live::plot(tile("cpu"), ring, 100);
  // With 30 samples the line runs from x = 90 to x = 119; 50 % sits at y = 30.
  EXPECT_NE(svg.find("points=\"90,57 90,30.0 91,30.0"), std::string::npos) << svg;
  EXPECT_NE(svg.find("119,30.0 119,57\""), std::string::npos) << svg;
  EXPECT_EQ(svg.find("#d95926"), std::string::npos);

  // Light traffic keeps the network scale at 100 KiB/s; both series are drawn, only the first filled.
  const live::Tile& net = tile("net");
  // The ring's peak is 1000, far below the floor of 102400, so the floor decides. A peak above it
  // gets 15 % headroom, as in the next check: 200000 * 1.15 = 230000.
  EXPECT_EQ(live::scale(net, answer, live::peak(net, ring)), 102400);
  EXPECT_DOUBLE_EQ(live::scale(net, answer, 200000), 230000);
  std::string lines = live::plot(net, ring, 102400);
  EXPECT_EQ(lines.find("<polygon fill=\"#3987e5\""), lines.find("<polygon"));
  EXPECT_EQ(lines.find("<polygon", lines.find("<polygon") + 1), std::string::npos);
  EXPECT_NE(lines.find("stroke=\"#d95926\""), std::string::npos);
  EXPECT_NE(lines.find("119,56.0\""), std::string::npos) << lines;

  // Samples without a value leave gaps; values above the scale stay on the top line.
  live::Ring gappy;
  Json sparse = answer_with(3, 3, 1000, Json::object());
  // The three samples sit at x = 117, 118 and 119. The middle one has no gl at all and the last
  // holds text, so the first is the one usable point.
  sparse["samples"][0]["gl"] = 250;
  sparse["samples"][2]["gl"] = "n/a";
  gappy.take(sparse);
  // 250 on a scale of 100 would land at y = -74, above the drawing, and is held at 4. The closing
  // quote in the search shows that the line ends after this point.
  EXPECT_NE(live::plot(tile("gl"), gappy, 100).find("points=\"117,4.0\""), std::string::npos);
  EXPECT_EQ(live::plot(tile("gt"), gappy, 100).find("polyline"), std::string::npos);

  // Scales from the status, with their fallbacks.
  Json gpu{{"gpu", {{"power_limit", 320}, {"mem_total", 24576}}}, {"ram", {{"total", 0}}}};
  EXPECT_EQ(live::scale(tile("gp"), gpu, 0), 320);
  EXPECT_EQ(live::scale(tile("vr"), gpu, 0), 24576);
  EXPECT_EQ(live::scale(tile("ram"), gpu, 0), 1);
  EXPECT_EQ(live::scale(tile("gp"), Json::object(), 0), 150);
  EXPECT_EQ(live::scale(tile("vr"), Json::object(), 0), 8192);
}

TEST(FrontLiveTest, ValuesAndSubLinesInEachTilesFormat) {
  live::Ring ring;
  Json answer = answer_with(2, 2, 1000,
                            {{"gl", 42.4},
                             {"gp", 123.45},
                             {"gt", 67.6},
                             {"vr", 3072},
                             {"ram", 8.0 * (1 << 30)},
                             {"nd", 2048},
                             {"nu", 512},
                             {"dr", 0},
                             {"dw", 1048576}});
  // Only the older sample changes, so average and newest value differ: (20 + 42.4) / 2 = 31.2
  // shows as 31, while the value line keeps 42.
  answer["samples"][0]["gl"] = 20;
  answer["gpu"] = {{"power_limit", 250.4}, {"temp_limit", 83}, {"mem_total", 8192}};
  answer["disk_ok"] = true;
  answer["disk_busy"] = 12.6;
  ring.take(answer);
  // Memory comes in two units: vr counts MiB, so 3072 is 3.00 GB, while ram counts bytes. The
  // samples carry no cpu reading, which must show as a dash and not as 0.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"gl", "42<small>%</small>", "avg 31 % · peak 42 %"},
      {"gp", "123.5<small>W / 250 W</small>", "avg 123.5 W · peak 123.5 W"},
      {"gt", "68<small>°C · limit 83°</small>", "avg 68 °C · peak 68 °C"},
      {"vr", "3.00<small>/ 8 GB</small>", "avg 3.00 GB · peak 3.00 GB"},
      {"ram", "8.0<small>/ 16.0 GB</small>", "avg 8.0 GB · peak 8.0 GB"},
      {"net", "<span>2.0 KB/s</span>", "Up 512 B/s · peak 2.0 KB/s"},
      {"disk", "<span>0 B/s</span>", "Write 1.0 MB/s · 13% busy · peak 1.0 MB/s"},
      {"cpu", "—<small>%</small>", "not available"},
  };
  for (const auto& [key, value, sub] : cases) {
    EXPECT_EQ(live::value_line(tile(key), ring, answer), value) << key;
    EXPECT_EQ(live::sub_line(tile(key), ring, answer), sub) << key;
  }
}

TEST(FrontLiveTest, TipReadsTheSampleUnderThePointer) {
  live::Ring ring;
  ring.take(answer_with(30, 30, 1000, {{"nd", 2048}, {"nu", 1024}}));
  // The right edge is the newest sample; x = 90 the oldest of 30.
  auto newest = live::tip(tile("net"), ring, 1.0);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->text, "Down 2.0 KB/s · Up 1.0 KB/s · 0s ago");
  EXPECT_DOUBLE_EQ(newest->cross_percent, 100);
  EXPECT_DOUBLE_EQ(newest->tip_percent, 78);
  // 90 / 119 of the width is x = 90, where the oldest of 30 samples is drawn; its time is 971,
  // hence 29 s ago.
  auto oldest = live::tip(tile("net"), ring, 90.0 / 119);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->text, "Down 2.0 KB/s · Up 1.0 KB/s · 29s ago");
  // Left of the first sample there is nothing to read.
  EXPECT_FALSE(live::tip(tile("net"), ring, 0.5));
  EXPECT_FALSE(live::tip(tile("cpu"), live::Ring(), 1.0));
}

TEST(FrontLiveTest, GpuCardAndDetailsReadableOrNot) {
  Json gpu{{"ok", true},
           {"util", 87.6},
           {"power", 201.2},
           {"temp", 71.4},
           {"mem_used", 6144},
           {"mem_total", 8192},
           {"clock", 1800},
           {"clock_max", 2100},
           {"mclock", 7000},
           {"mclock_max", 7001},
           {"mem_util", 35},
           {"fan", 0},
           {"pstate", 2},
           {"pcie_gen", 4},
           {"pcie_width", 16},
           {"pcie_rx", 2},
           {"enc", 0},
           {"dec", 5},
           {"throttle", Json::array({"power", "<b>"})},
           {"driver", "550.1"}};
  live::GpuCard card = live::gpu_card(gpu);
  EXPECT_EQ(card.value, "88<small>%</small>");
  EXPECT_EQ(card.sub, "201 W · 71°C · VRAM 6.0/8.0 GB");
  EXPECT_DOUBLE_EQ(card.vram_percent, 75);
  std::string details = live::gpu_details(gpu, 1234.5);
  // pcie_rx is in KiB per second, so 2 shows as 2.0 KB/s; the other direction has no reading and
  // shows a dash. The rows are searched one at a time, so their order is not checked.
  for (const char* row :
       {"<span>Core clock</span><b>1800 / 2100 MHz</b>", "<span>Memory controller</span><b>35 %</b>",
        "<span>Fan</span><b>0 % (stopped)</b>", "<span>Power state</span><b>P2</b>",
        "<span>PCIe link</span><b>Gen 4 x16</b>", "<span>PCIe to GPU</span><b>2.0 KB/s</b>",
        "<span>PCIe from GPU</span><b>—</b>", "<span>Encoder / decoder</span><b>0 % / 5 %</b>",
        "<span>Clock limited by</span><b>power, &lt;b&gt;</b>", "<span>GPU energy used</span><b>1.23 kWh</b>",
        "<span>Driver</span><b>550.1</b>"}) {
    EXPECT_NE(details.find(row), std::string::npos) << row;
  }
  // Two missing keys mean different things: without a throttle list nothing limits the clock, but
  // without the generation the whole link is unknown, even though pcie_width is still there.
  gpu.erase("throttle");
  gpu.erase("pcie_gen");
  EXPECT_NE(live::gpu_details(gpu, 12.34).find("<b>nothing</b>"), std::string::npos);
  EXPECT_NE(live::gpu_details(gpu, 12.34).find("<span>PCIe link</span><b>—</b>"), std::string::npos);
  EXPECT_NE(live::gpu_details(gpu, 12.34).find("<b>12.3 Wh</b>"), std::string::npos);

  Json unreadable{{"ok", false}, {"util", 50}};
  EXPECT_EQ(live::gpu_details(unreadable, 0), "<div><span>GPU</span><b>not readable</b></div>");
  EXPECT_EQ(live::gpu_card(unreadable).value, "—");
  EXPECT_EQ(live::gpu_card(Json()).sub, "");
}

TEST(FrontLiveTest, AppsDrivesAndCoresShowOutsideNamesAsText) {
  Json gpu{{"mem_total", 8192}};
  Json apps = Json::array({{{"name", "blender<img src=x>"}, {"count", 2}, {"vram", 2147483648.0}},
                           {{"name", "Xorg"}, {"count", 1}, {"vram", 0}}});
  EXPECT_EQ(live::apps_heading(apps), "VRAM by app");
  // An app's vram is in bytes and mem_total in MiB, so the bar needs both in one unit: 2147483648
  // bytes are 2048 MiB, and 2048 / 8192 = 25.0 %. A count of 1 adds no ×.
  std::string rows = live::apps_markup(apps, gpu);
  EXPECT_NE(
      rows.find("<span>blender&lt;img src=x&gt; ×2</span><div class=\"bar blue\"><i style=\"width:25.0%\">"
                "</i></div><b>2.0 GB</b>"),
      std::string::npos)
      << rows;
  EXPECT_NE(rows.find("<span>Xorg</span><div class=\"bar blue\"><i style=\"width:0.0%\"></i></div><b>—</b>"),
            std::string::npos);
  Json names = Json::array({{{"name", "a&b"}}});
  EXPECT_EQ(live::apps_heading(names), "Apps using the GPU");
  EXPECT_EQ(live::apps_markup(names, gpu), "<div class=\"chips\"><span class=\"chip\">a&amp;b</span></div>");
  EXPECT_NE(live::apps_markup(Json::array(), gpu).find("No apps are using the GPU."), std::string::npos);

  Json status{
      {"drives", Json::array({{{"name", "/mnt/<x>"}, {"used", 30}, {"total", 120}, {"free", 90 << 20}}})},
      {"ram", {{"commit_used", 4.0 * (1 << 30)}, {"commit_total", 16.0 * (1 << 30)}}},
      {"pc_uptime", 90061}};
  // The bar shows used / total, 30 / 120 = 25.0 %, but the text beside it gives the free space.
  // 90061 s of uptime are 25 h 1 min, not yet written as days.
  std::string drives = live::drives_markup(status);
  EXPECT_NE(drives.find("<span>/mnt/&lt;x&gt;</span><div class=\"bar\"><i style=\"width:25.0%\"></i></div>"
                        "<b>90.0 MB free</b>"),
            std::string::npos)
      << drives;
  EXPECT_NE(drives.find("<b>4.0 / 16.0 GB</b>"), std::string::npos);
  EXPECT_NE(drives.find("<span>PC uptime</span><span></span><b>25h 1m</b>"), std::string::npos);

  auto found = live::cores(Json{{"cores", Json::array({12.4, 150, "x"})}});
  // The load of 150 is cut to 100, and the text "x" counts as 0 but keeps its place in the list.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].title, "Core 0: 12 %");
  EXPECT_DOUBLE_EQ(found[1].percent, 100);
  EXPECT_EQ(found[2].title, "Core 2: 0 %");
}

TEST(FrontLiveTest, FreshnessAndTickPeriod) {
  live::Ring ring;
  EXPECT_EQ(live::freshness(ring, Json::object()).text, "DELAYED");
  ring.take(answer_with(1, 1, 1000, Json::object()));
  // Age is the status's now minus the newest sample's time, 1000. An age of 5.9 s is still live;
  // exactly 6 s is not.
  EXPECT_EQ(live::freshness(ring, Json{{"now", 1005.9}}).text, "LIVE");
  EXPECT_EQ(live::freshness(ring, Json{{"now", 1005.9}}).dot, "g");
  EXPECT_EQ(live::freshness(ring, Json{{"now", 1006}}).text, "DELAYED");
  EXPECT_EQ(live::status_markup({"r", "OFFLINE"}), "<i class=\"dot r\"></i>OFFLINE");
  // The next tick counts from the start of this one, at least 150 ms ahead.
  EXPECT_EQ(live::next_tick_ms(false, 300), 700);
  EXPECT_EQ(live::next_tick_ms(true, 300), 1700);
  // The period is 1000 ms, or 2000 with the flag. Here 1000 - 990 would leave 10, so the minimum
  // of 150 applies.
  EXPECT_EQ(live::next_tick_ms(false, 990), 150);
}

TEST(FrontLiveTest, TileMarkupHasTheIdsTheRenderWritesTo) {
  EXPECT_EQ(live::tiles().size(), 8u);
  std::string net = live::tile_markup(tile("net"));
  for (const char* part :
       {"id=\"v-net\"", "id=\"s-net\"", "id=\"p-net\"", "<span class=\"xh\" hidden></span>",
        "<span><i style=\"background:#3987e5\"></i>Down</span>",
        "<span><i style=\"background:#d95926\"></i>Up</span>"}) {
    EXPECT_NE(net.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(live::tile_markup(tile("cpu")).find("leg"), std::string::npos);
}

}  // namespace
