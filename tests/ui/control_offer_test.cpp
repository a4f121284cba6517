// Remote control offered from inside a meeting: the main window's Start page with the
// password prompt, and a status line that says the same as the prompt.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "directory/partner_ops.h"
#include "ui/app.h"
#include "ui/seams.h"
#include "ui/texts.h"

namespace qx {
namespace {

class ControlOffer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-control-offer.XXXXXX";
    root_ = mkdtemp(tmpl);
    ::setenv("QX_CONFIG", (root_ / "cfg").c_str(), 1);
    saved_language_ = ui_language.load();
    ui_language.store(0);
    app_ = app_new(std::make_shared<SharedState>(), false, std::nullopt);
    app_->shared->own_id.set("999999999");
    app_->page = Page::Meet;
  }
  void TearDown() override {
    app_.reset();
    ui_language.store(saved_language_);
    ::unsetenv("QX_CONFIG");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
  std::uint8_t saved_language_ = 0;
  std::unique_ptr<App> app_;
};

TEST_F(ControlOffer, WithoutASavedPasswordThePromptOpensAndTheStatusLineAsksForIt) {
  seam::control_from_meeting(*app_, "123456789");
  EXPECT_EQ(app_->page, Page::Start);
  EXPECT_EQ(app_->password_prompt_id, std::optional<std::string>("123456789"));
  EXPECT_EQ(app_->status_line, "Mit 123 456 789 verbinden: Passwort eintragen oder eine Anfrage senden");
}

TEST_F(ControlOffer, TheOwnNumberIsRefusedAndSaysSo) {
  seam::control_from_meeting(*app_, "999999999");
  EXPECT_FALSE(app_->password_prompt_id);
  EXPECT_EQ(app_->status_line, ui_text("start.self"));
}

}  // namespace
}  // namespace qx
