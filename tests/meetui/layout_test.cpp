// Geometry of the tile area, the shared screen's zoom and the small texts, as tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "meetui/meet_layout.h"

namespace qx::meetui {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

Box area(float w, float h) { return Box{0, 0, w, h}; }

TEST(MeetGrid, KnownAreasPickTheWidestColumnCount) {
  struct Case {
    std::size_t n;
    float w, h;
    std::size_t columns;
    float tile_w;
  } cases[] = {
      {1, 1000, 700, 1, 700},       // capped at 0.7 x width
      {4, 1000, 600, 2, 485},       // two rows of two
      {2, 1000, 600, 1, 506.6667f}, // stacked: taller tiles beat side by side
      {3, 900, 500, 2, 417.7778f},
      {1, 2000, 1400, 1, 880},      // cap of 880 px
  };
  for (const Case& c : cases) {
    const auto tiles = grid_layout(area(c.w, c.h), c.n);
    ASSERT_EQ(tiles.size(), c.n);
    EXPECT_NEAR(tiles[0].w(), c.tile_w, 0.01f) << c.n << " in " << c.w << "x" << c.h;
    EXPECT_NEAR(tiles[0].h(), c.tile_w * 9 / 16, 0.01f);
    std::size_t first_row = 0;
    for (const Box& t : tiles) first_row += t.y0 == tiles[0].y0 ? 1 : 0;
    EXPECT_EQ(first_row, c.columns) << c.n << " in " << c.w << "x" << c.h;
  }
}

TEST(MeetGrid, ShortLastRowIsCentredAndTheBlockTooForOneToTwentyFive) {
  for (const Box a : {area(1280, 643), area(760, 443), area(1920, 963), area(420, 330)}) {
    for (std::size_t n = 1; n <= 25; ++n) {
      const auto tiles = grid_layout(a, n);
      ASSERT_EQ(tiles.size(), n);
      float top = tiles.front().y0, bottom = tiles.back().y1;
      EXPECT_NEAR(top - a.y0, a.y1 - bottom, 0.01f) << n;
      // Each row is centred on its own, tiles 10 px apart, never overlapping.
      for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j + 1 < n && tiles[j + 1].y0 == tiles[i].y0) {
          EXPECT_NEAR(tiles[j + 1].x0 - tiles[j].x1, 10, 0.01f);
          ++j;
        }
        EXPECT_NEAR(tiles[i].x0 - a.x0, a.x1 - tiles[j].x1, 0.01f) << n << " row from " << i;
        i = j + 1;
      }
      if (tiles[0].w() > 80) {  // above the floor everything stays inside the area
        EXPECT_GE(tiles.front().y0, a.y0 + 9.99f);
        for (const Box& t : tiles) EXPECT_LE(t.x1, a.x1 - 9.99f) << n;
      }
    }
  }
}

TEST(MeetGrid, TinyAreaUsesTheFloorWidthAndNothingForNoneOrBrokenArea) {
  const auto tiles = grid_layout(area(120, 90), 9);
  ASSERT_EQ(tiles.size(), 9u);
  EXPECT_FLOAT_EQ(tiles[0].w(), 80);
  EXPECT_TRUE(grid_layout(area(800, 600), 0).empty());
  EXPECT_TRUE(grid_layout(Box{0, 0, NaN, 600}, 3).empty());
  EXPECT_TRUE(grid_layout(area(0, 600), 3).empty());
}

TEST(MeetShareLayout, StripAndScreenSlots) {
  // Two screens, strip right, 1200 x 700: strip 232 wide, slots (680 - 10) / 2 high.
  auto p = share_layout(area(1200, 700), 2, 3, CameraStrip::Right, false, 0);
  ASSERT_TRUE(p.strip);
  EXPECT_FLOAT_EQ(p.strip->w(), 232);
  ASSERT_EQ(p.screens.size(), 2u);
  EXPECT_FLOAT_EQ(p.screens[0]->h(), 335);
  EXPECT_FLOAT_EQ(p.screens[1]->y0, 10 + 335 + 10);
  EXPECT_FLOAT_EQ(p.screens[0]->x1, 1190 - 232 - 10);
  EXPECT_EQ(p.strip_tiles.size(), 3u);

  // Below without persons: no strip, the whole inner rectangle.
  p = share_layout(area(1000, 600), 1, 0, CameraStrip::Below, false, 0);
  EXPECT_FALSE(p.strip);
  EXPECT_EQ(*p.screens[0], (Box{10, 10, 990, 590}));

  // Full size: only the shown screen, 6 px in.
  p = share_layout(area(1000, 600), 2, 4, CameraStrip::Right, true, 1);
  EXPECT_TRUE(p.full);
  EXPECT_FALSE(p.screens[0]);
  EXPECT_EQ(*p.screens[1], (Box{6, 6, 994, 594}));
  EXPECT_TRUE(p.strip_tiles.empty());

  // Slots of 20 px or less are dropped.
  p = share_layout(area(600, 100), 3, 0, CameraStrip::Off, false, 0);
  EXPECT_FALSE(p.screens[0]);
}

TEST(MeetShareLayout, CrowdedStripsShrinkToTheirMinimumThenLeaveTilesOut) {
  auto p = share_layout(area(1200, 700), 1, 25, CameraStrip::Right, false, 0);
  ASSERT_FALSE(p.strip_tiles.empty());
  EXPECT_FLOAT_EQ(p.strip_tiles[0].h(), 48);
  EXPECT_LT(p.strip_tiles.size(), 25u);
  for (const Box& t : p.strip_tiles) EXPECT_LE(t.y1, 690 + 2);

  p = share_layout(area(1200, 700), 1, 25, CameraStrip::Below, false, 0);
  ASSERT_FALSE(p.strip_tiles.empty());
  EXPECT_LT(p.strip_tiles.size(), 25u);
  for (const Box& t : p.strip_tiles) EXPECT_LE(t.x1, 1190 + 2);
  EXPECT_FLOAT_EQ(p.strip_tiles[0].h(), std::clamp(680 * 0.26f, 70.0f, 118.125f));
}

TEST(MeetShareLayout, OneToTwentyFivePersonsStayInTheirStripWithoutOverlap) {
  for (const Box a : {area(1280, 643), area(760, 443), area(1920, 963)}) {
    for (CameraStrip strip : {CameraStrip::Right, CameraStrip::Below, CameraStrip::Off}) {
      for (std::size_t n = 1; n <= 25; ++n) {
        const SharePlan p = share_layout(a, 1, n, strip, false, 0);
        ASSERT_TRUE(p.screens[0]);
        const Box screen = *p.screens[0];
        if (strip == CameraStrip::Off) {
          EXPECT_FALSE(p.strip);
          EXPECT_TRUE(p.strip_tiles.empty());
          continue;
        }
        ASSERT_TRUE(p.strip);
        EXPECT_LE(p.strip_tiles.size(), n);
        EXPECT_FALSE(p.strip_tiles.empty());
        for (std::size_t i = 0; i < p.strip_tiles.size(); ++i) {
          const Box& t = p.strip_tiles[i];
          EXPECT_GE(t.x0, p.strip->x0 - 0.01f);
          EXPECT_LE(t.x1, p.strip->x1 + 2.01f);
          EXPECT_LE(t.y1, p.strip->y1 + 2.01f);
          // The screen column and the strip never overlap.
          EXPECT_TRUE(t.x0 >= screen.x1 || t.y0 >= screen.y1) << n;
          if (i > 0) {
            EXPECT_TRUE(t.x0 >= p.strip_tiles[i - 1].x1 || t.y0 >= p.strip_tiles[i - 1].y1);
          }
        }
      }
    }
  }
}

TEST(MeetTilePicture, CoverFitMirrorZoomAndBrokenSizes) {
  // 16:9 in a 16:9 tile: covers fully.
  auto p = tile_picture(Box{0, 0, 320, 180}, 1280, 720, false, person_picture_fits(Box{0, 0, 320, 180}, 1280, 720), {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rect, (Box{0, 0, 320, 180}));
  EXPECT_EQ(p->uv, (TexWindow{0, 0, 1, 1}));
  // In a square tile the aspects differ by 44 %: letterboxed.
  EXPECT_TRUE(person_picture_fits(Box{0, 0, 300, 300}, 1280, 720));
  p = tile_picture(Box{0, 0, 300, 300}, 1280, 720, false, true, {});
  EXPECT_NEAR(p->rect.h(), 168.75f, 0.01f);
  EXPECT_NEAR(p->rect.y0, 65.625f, 0.01f);
  // Cover crops around the centre; mirror swaps left and right.
  p = tile_picture(Box{0, 0, 180, 180}, 360, 180, true, false, {});
  EXPECT_FLOAT_EQ(p->uv.u0, 0.75f);
  EXPECT_FLOAT_EQ(p->uv.u1, 0.25f);
  // A zoom window narrows the cropped range.
  p = tile_picture(Box{0, 0, 160, 90}, 1600, 900, false, true, TexWindow{0.25f, 0.25f, 0.75f, 0.75f});
  EXPECT_EQ(p->uv, (TexWindow{0.25f, 0.25f, 0.75f, 0.75f}));
  // Broken sizes draw no picture at all.
  EXPECT_FALSE(tile_picture(Box{0, 0, 160, 90}, 0, 900, false, true, {}));
  EXPECT_FALSE(tile_picture(Box{0, 0, 160, 90}, 1600, NaN, false, true, {}));
  EXPECT_FALSE(tile_picture(Box{0, 0, NaN, 90}, 1600, 900, false, true, {}));
  EXPECT_FALSE(tile_picture(Box{0, 0, 160, 90}, 1600, 900, false, true, TexWindow{NaN, 0, 1, 1}));
}

TEST(MeetZoom, WheelAndButtons) {
  struct Case {
    float zoom, dy, expected;
  } cases[] = {
      {1, 0.5f, 1}, {1, -0.5f, 1}, {1, 40, 1.1f}, {1.05f, -40, 1}, {1.0008f, -0.6f, 1}, {1, 0.4f, 1},
      {7.9f, 4000, 8}, {NaN, 40, 1.1f}, {2, NaN, 2},
  };
  for (const Case& c : cases) EXPECT_NEAR(wheel_zoom(c.zoom, c.dy), c.expected, 1e-5f) << c.zoom << " " << c.dy;
  EXPECT_FLOAT_EQ(zoom_out(1.2f), 1);
  EXPECT_FLOAT_EQ(zoom_out(2.5f), 2);
  EXPECT_FLOAT_EQ(zoom_in(7), 8);
  EXPECT_FLOAT_EQ(zoom_in(2), 2.5f);
}

TEST(MeetZoom, VisiblePartStaysInsideTheScreen) {
  struct Case {
    float zoom;
    Point2 centre;
    FracRect expected;
  } cases[] = {
      {2, {0.9f, 0.9f}, {0.5f, 0.5f, 0.5f, 0.5f}},
      {2, {0.1f, 0.5f}, {0, 0.25f, 0.5f, 0.5f}},
      {1, {0.9f, 0.1f}, {0, 0, 1, 1}},
      {4, {0.5f, 0.5f}, {0.375f, 0.375f, 0.25f, 0.25f}},
      {NaN, {0.7f, 0.7f}, {0, 0, 1, 1}},
      {2, {NaN, NaN}, {0.25f, 0.25f, 0.5f, 0.5f}},
      {100, {0.5f, 0.5f}, {0.4375f, 0.4375f, 0.125f, 0.125f}},
  };
  for (const Case& c : cases) {
    const FracRect v = visible_part(c.zoom, c.centre);
    EXPECT_NEAR(v.x, c.expected.x, 1e-6f);
    EXPECT_NEAR(v.y, c.expected.y, 1e-6f);
    EXPECT_NEAR(v.w, c.expected.w, 1e-6f);
    EXPECT_NEAR(v.h, c.expected.h, 1e-6f);
  }
}

TEST(MeetZoom, ZoomAroundAPointKeepsThatPointUnderThePointer) {
  // Own pointer at 3/4 across and 1/4 down the view at zoom 2: the view looks there.
  const Box rect{100, 100, 500, 325};
  const Point2 c = steer_centre({0.5f, 0.5f}, 2, 0, rect, Point2{400, 156.25f}, std::nullopt, std::nullopt);
  EXPECT_FLOAT_EQ(c.x, 0.75f);
  EXPECT_FLOAT_EQ(c.y, 0.25f);
  // With a received region the pointer picks a place inside that region.
  const Point2 r = steer_centre({0.5f, 0.5f}, 2, 0, rect, Point2{300, 212.5f}, std::nullopt, FracRect{0.4f, 0.4f, 0.2f, 0.2f});
  EXPECT_FLOAT_EQ(r.x, 0.5f);
  EXPECT_FLOAT_EQ(r.y, 0.5f);
  // Outside the view, at zoom 1, or fixed: the centre stays.
  EXPECT_EQ(steer_centre({0.3f, 0.3f}, 2, 0, rect, Point2{50, 50}, std::nullopt, std::nullopt), (Point2{0.3f, 0.3f}));
  EXPECT_EQ(steer_centre({0.3f, 0.3f}, 1, 0, rect, Point2{300, 200}, std::nullopt, std::nullopt), (Point2{0.3f, 0.3f}));
  EXPECT_EQ(steer_centre({0.3f, 0.3f}, 2, 2, rect, Point2{300, 200}, Point2{0.9f, 0.9f}, std::nullopt), (Point2{0.3f, 0.3f}));
  // The sharer's pointer, clamped; none (or a broken one) keeps the centre.
  EXPECT_EQ(steer_centre({0.3f, 0.3f}, 2, 1, rect, std::nullopt, Point2{1.4f, 0.2f}, std::nullopt), (Point2{1, 0.2f}));
  EXPECT_EQ(steer_centre({0.3f, 0.3f}, 2, 1, rect, std::nullopt, std::nullopt, std::nullopt), (Point2{0.3f, 0.3f}));
  EXPECT_EQ(steer_centre({0.3f, 0.3f}, 2, 1, rect, std::nullopt, Point2{NaN, 0.2f}, std::nullopt), (Point2{0.3f, 0.3f}));
}

TEST(MeetZoom, TextureWindowMapsTheViewIntoTheReceivedRegion) {
  auto w = texture_window(FracRect{0.45f, 0.45f, 0.1f, 0.1f}, 10, FracRect{0.4f, 0.4f, 0.2f, 0.2f});
  ASSERT_TRUE(w);
  EXPECT_NEAR(w->u0, 0.25f, 1e-5f);
  EXPECT_NEAR(w->v1, 0.75f, 1e-5f);
  // Zoom 1 without a region: the whole texture.
  EXPECT_FALSE(texture_window(FracRect{0, 0, 1, 1}, 1, std::nullopt));
  // Zoom 2 without a region: the view itself.
  w = texture_window(FracRect{0.5f, 0.5f, 0.5f, 0.5f}, 2, std::nullopt);
  EXPECT_EQ(*w, (TexWindow{0.5f, 0.5f, 1, 1}));
  // A view outside the region collapses to a sliver at its edge, on either side.
  w = texture_window(FracRect{0, 0, 0.2f, 0.2f}, 4, FracRect{0.5f, 0.5f, 0.4f, 0.4f});
  EXPECT_NEAR(w->u1 - w->u0, 0.001f, 1e-6f);
  EXPECT_FLOAT_EQ(w->u0, 0);
  w = texture_window(FracRect{0.95f, 0.95f, 0.05f, 0.05f}, 20, FracRect{0.1f, 0.1f, 0.4f, 0.4f});
  EXPECT_GT(w->u1 - w->u0, 0.0009f);
  EXPECT_LE(w->u1, 1);
  // A broken region counts as none.
  w = texture_window(FracRect{0.25f, 0.25f, 0.5f, 0.5f}, 2, FracRect{NaN, 0, 1, 1});
  EXPECT_EQ(*w, (TexWindow{0.25f, 0.25f, 0.75f, 0.75f}));
}

TEST(MeetZoom, PanMovesAgainstTheDragAndStaysInRange) {
  const Box rect{0, 0, 400, 200};
  Point2 c = pan_centre({0.5f, 0.5f}, 2, 40, 0, rect);
  EXPECT_FLOAT_EQ(c.x, 0.45f);  // dragging right looks further left
  EXPECT_FLOAT_EQ(c.y, 0.5f);
  c = pan_centre({0.1f, 0.9f}, 2, 4000, -4000, rect);
  EXPECT_EQ(c, (Point2{0, 1}));
  c = pan_centre({0.5f, 0.5f}, 2, NaN, 3, rect);
  EXPECT_EQ(c, (Point2{0.5f, 0.5f}));
  c = pan_centre({0.5f, 0.5f}, 2, 10, 10, Box{0, 0, 0, 0});
  EXPECT_EQ(c, (Point2{0, 0}));  // a zero-size view counts as 1 px: clamped, never NaN
}

TEST(MeetZoomBar, Labels) {
  EXPECT_EQ(zoom_mode_label(1, false), "Maus des Teilers (kommt nicht an)");
  EXPECT_EQ(zoom_mode_label(1, true), "Maus des Teilers");
  EXPECT_EQ(zoom_mode_label(2, true), "fest");
  EXPECT_EQ(zoom_mode_label(0, true), "eigene Maus");
  EXPECT_EQ(zoom_percent_label(1), "100 %");
  EXPECT_EQ(zoom_percent_label(2.5f), "250 %");
  EXPECT_EQ(zoom_percent_label(NaN), "100 %");
  EXPECT_EQ(sharp_label(false, true, FracRect{0, 0, 0.5f, 0.5f}).label, "unscharf");
  EXPECT_EQ(sharp_label(true, false, std::nullopt).label, "nur vergroessert");
  EXPECT_EQ(sharp_label(true, true, FracRect{0, 0, 0.5f, 0.5f}).label, "scharf");
  EXPECT_EQ(sharp_label(true, true, FracRect{0, 0, 0.95f, 0.95f}).label, "ganzes Bild");  // answered: the whole picture
  EXPECT_EQ(sharp_label(true, true, std::nullopt).label, "scharf (kommt)");
  // The bar keeps its width at every zoom: the zoomed view's buttons have their room from the start.
  EXPECT_FLOAT_EQ(zoom_bar_width(4, 1000), 4 * 6.4f + 144 + kZoomSharpSlot + 50);
  EXPECT_FLOAT_EQ(zoom_bar_width(4, 300), 280);
  for (const char* label : {"unscharf", "nur vergroessert", "scharf", "scharf (kommt)", "ganzes Bild"})
    EXPECT_LE(char_count(label) * 6.4f + 14, kZoomSharpSlot) << label;
}

TEST(MeetTexts, InitialsAndTruncation) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"  anna   maria  schmidt ", "AM"}, {"bob", "B"}, {"", "?"}, {" \t ", "?"},
      {"\u00dfandra k", "SSK"},  // a letter whose upper case is two letters
      {"\u00e9mile\u3000zola", "\u00c9Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(initials(c.name), c.expected) << c.name;
  EXPECT_EQ(truncate_chars("Integrated Webcam", 42), "Integrated Webcam");
  const std::string long_name = "Ein sehr langer Geraetename 123";  // 31 characters
  ASSERT_EQ(char_count(long_name), 31u);
  EXPECT_EQ(truncate_chars(long_name, 30), "Ein sehr langer Geraetename 1\u2026");
  EXPECT_EQ(truncate_chars("B\u00fcro B\u00fcro B\u00fcro", 5), "B\u00fcro\u2026");
  EXPECT_EQ(truncate_chars("abc", 0), "\u2026");
}

TEST(MeetTexts, ChipsBadgesAndSizes) {
  EXPECT_EQ(badge_text(std::nullopt), "");
  EXPECT_EQ(badge_text(0u), "");
  EXPECT_EQ(badge_text(1u), "1");
  EXPECT_EQ(badge_text(99u), "99");
  EXPECT_EQ(badge_text(100u), "99+");
  EXPECT_EQ(participant_count_text(1), "1 Teilnehmer");
  EXPECT_EQ(participant_count_text(6), "6 Teilnehmer");
  EXPECT_EQ(waiting_notice_text({{5, "Eva"}}), "Eva wartet vor der T\u00fcr");
  EXPECT_EQ(waiting_notice_text({{5, "Eva"}, {6, "Tom"}}), "2 warten vor der T\u00fcr");
  EXPECT_EQ(title_chip_text("   ", "482-913-770"), "482-913-770");
  EXPECT_EQ(title_chip_text(" Wochenbesprechung ", "482-913-770"), "Wochenbesprechung \u00b7 482-913-770");
  EXPECT_FLOAT_EQ(side_panel_width(400), 220);
  EXPECT_FLOAT_EQ(side_panel_width(600), 270);
  EXPECT_FLOAT_EQ(side_panel_width(1000), 340);
  EXPECT_FLOAT_EQ(side_panel_width(NaN), 220);
  EXPECT_EQ(control_count(false, false), 9u);
  EXPECT_EQ(control_count(true, false), 11u);
  EXPECT_EQ(control_count(false, true), 11u);
  EXPECT_EQ(control_count(true, true), 13u);
  EXPECT_FLOAT_EQ(controls_lead(1000, 9), (1000 - 738) / 2.0f);
  EXPECT_FLOAT_EQ(controls_lead(500, 13), 0);
  // A row too wide for the window wraps; one that fits keeps its single 75 px bar.
  EXPECT_EQ(controls_per_row(1256, 13), 13u);
  EXPECT_FLOAT_EQ(controls_bar_height(13, 13), 75);
  EXPECT_EQ(controls_per_row(736, 13), 11u);  // narrowed buttons, still two rows
  // The meeting window's default width (920 px less the bar's margins): one row of narrower buttons.
  EXPECT_EQ(controls_per_row(896, 13), 13u);
  EXPECT_FLOAT_EQ(control_button_width(896, 13), 61);
  EXPECT_FLOAT_EQ(control_button_width(1256, 13), 74);
  EXPECT_FLOAT_EQ(control_button_width(500, 13), 58);
  EXPECT_FLOAT_EQ(controls_bar_height(13, 9), 16 + 2 * 58 + 8 + 1);
  EXPECT_EQ(controls_per_row(10, 13), 1u);
  EXPECT_EQ(controls_per_row(NaN, 9), 1u);
}

TEST(MeetChatWindow, OnlyLinesReachingIntoTheBandAndTheLogBound) {
  std::vector<float> tops;
  for (int i = 0; i < 5000; ++i) tops.push_back(8 + i * 40.0f);
  LineWindow w = chat_window(tops, 0, 400);
  EXPECT_EQ(w.first, 0u);
  EXPECT_EQ(w.last, 10u);
  w = chat_window(tops, 8 + 4990 * 40.0f + 20, 400);
  EXPECT_EQ(w.first, 4990u);
  EXPECT_EQ(w.last, 5000u);
  w = chat_window(tops, 1e9f, 400);
  EXPECT_EQ(w.first, 4999u);
  EXPECT_EQ(w.last, 5000u);
  EXPECT_EQ(chat_window({}, 0, 400).last, 0u);

  std::vector<MeetChatLine> log(MEET_CHAT_KEEP + 5);
  for (std::size_t i = 0; i < log.size(); ++i) log[i].text = std::to_string(i);
  EXPECT_TRUE(keep_recent_chat(log));
  ASSERT_EQ(log.size(), MEET_CHAT_KEEP);
  EXPECT_EQ(log.front().text, "5");  // the oldest went, the newest stayed
  EXPECT_EQ(log.back().text, std::to_string(MEET_CHAT_KEEP + 4));
  EXPECT_FALSE(keep_recent_chat(log));
}

}  // namespace
}  // namespace qx::meetui
