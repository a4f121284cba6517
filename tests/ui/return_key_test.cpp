// Return does a form's main action: typed into the Start page, the account sign-in, the
// password prompt and the add-device dialog, Return (or the keypad's Enter) acts as the
// form's primary button does. Driven by input in the headless pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "directory/partner_ops.h"
#include "support/env_guard.h"
#include "ui/app.h"
#include "ui/common/texts.h"
#include "ui/common/theme.h"
#include "ui/input_events.h"
#include "ui/pages/settings_tabs.h"
#include "ui/window/toolkit.h"

namespace qx {
namespace {

using testing::click_at;
using testing::typed;

std::vector<InputEvent> key(int scancode) { return testing::key_press(scancode); }

// A click on an empty spot low on the page gives it the keyboard; Tab then moves into its
// fields in order.
std::vector<InputEvent> into_page() { return click_at(1000, 600); }

struct Form {
  const char* name;
  std::function<void(App&)> open;
  std::vector<std::vector<InputEvent>> input;
  std::function<void(const App&)> check;
};

TEST(ReturnKey, ReturnDoesTheFormsMainAction) {
  testing::EnvGuard env;
  testing::TempDir dir;
  env.set("QX_CONFIG", (dir / "cfg").string());
  env.set("HOME", (dir / "home").string());
  apply_theme_preset(default_appearance());
  const std::uint8_t language = ui_language.load();
  ui_language.store(0);
  const auto tab = key(testing::TAB_SCANCODE), ret = key(testing::RETURN_SCANCODE),
             pad_enter = key(testing::KEYPAD_ENTER_SCANCODE);
  const std::string self(ui_text("start.self"));
  const std::vector<Form> forms = {
      {"Start page, Return in the partner field",
       [](App&) {},
       {into_page(), tab, typed("12345"), ret},
       [](const App& a) {
         EXPECT_EQ(a.target_id_input, "12345");
         EXPECT_EQ(a.shared->viewer_status.get(), std::string(ui_text("start.bad_id"))) << "no connect was tried";
       }},
      {"Start page, keypad Enter in the password field",
       [](App& a) { a.shared->own_id.set("123456789"); },
       {into_page(), tab, typed("123 456 789"), tab, typed("geheim"), pad_enter},
       [&](const App& a) {
         EXPECT_EQ(a.password_input, "geheim");
         EXPECT_EQ(a.status_line, self) << "no connect was tried";
       }},
      {"account sign-in, Return in the user field",
       [](App& a) {
         a.page = Page::Settings;
         a.settings_tab = SettingsTab::Account;
       },
       {into_page(), tab, typed("anna"), ret},
       [](const App& a) {
         EXPECT_EQ(a.account.user_input, "anna");
         EXPECT_EQ(a.account.status.key, "acc.need_both") << "the sign-in did not run";
       }},
      {"password prompt, keypad Enter",
       [](App& a) {
         a.shared->own_id.set("123456789");
         a.target_id_input = "123456789";
         a.password_prompt_id = "123456789";
       },
       {{}, typed("geheim"), pad_enter},
       [&](const App& a) {
         EXPECT_FALSE(a.password_prompt_id.has_value()) << "the prompt did not connect";
         EXPECT_EQ(a.status_line, self);
       }},
      {"add-device dialog, Return",
       [](App& a) {
         a.page = Page::Devices;
         a.add_device = AddDeviceDialog{};
       },
       {{}, typed("555000111"), ret},
       [](const App& a) {
         EXPECT_FALSE(a.add_device.has_value()) << "the device was not added";
         EXPECT_TRUE(std::any_of(a.book.entries.begin(), a.book.entries.end(),
                                 [](const Partner& p) { return p.id == "555000111"; }));
       }},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    auto app = app_new(std::make_shared<SharedState>(), false, std::nullopt);
    app->book = Book{};
    form.open(*app);
    // A frame to draw the form before the input, and one after it to carry out what it asked.
    std::vector<std::vector<InputEvent>> input{{}};
    for (const auto& step : form.input) {
      input.push_back(step);
      input.push_back({});
    }
    headless_frames(1100, 720, [&](FrameContext& f) { app_update(*app, f); }, input, static_cast<int>(input.size()) + 2);
    form.check(*app);
  }
  ui_language.store(language);
}

}  // namespace
}  // namespace qx
