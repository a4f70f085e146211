// The tray icon's face in Qt (offscreen): menu 202 with its texts and commands, the
// settings dialog it opens, the tip, and the icon's removal.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/ORVAApplication.h"
#include "app/ORVATrayIcon.h"
#include "app/tests/QtTestSupport.h"
#include "foundation/ORVAResource.h"

using namespace orva::testing;

TEST(TrayIcon, MenuTextsAndTheSettingsCommand) {
  TestApp();
  CORVAResource::Instance().ReleaseResourceModule();
  CORVAApplication app;  // not started: the face alone is under test
  auto face = std::make_shared<CORVATrayIcon>(app);
  app.SetFace(face);
  face->AddIcon("Kestova");
  ASSERT_NE(face->Icon(), nullptr);
  EXPECT_EQ(face->Icon()->toolTip().toStdString(), "Kestova");
  QMenu* menu = face->Menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->title().toStdString(), "右键菜单");
  std::vector<std::string> entries;
  for (QAction* a : menu->actions())
    entries.push_back(a->isSeparator() ? "-" : a->objectName().toStdString() + "=" + a->text().toStdString());
  EXPECT_EQ(entries, (std::vector<std::string>{"40001=配      置", "40002=在线升级", "-", "40003=退      出"}));

  // Settings: the dialog runs modally after the menu's own handling; cancelling it ends it.
  bool seen = false;
  Later([&] {
    for (QWidget* w : VisibleWindows("dialog113")) {
      seen = true;
      if (auto* b = w->findChild<QAbstractButton*>("2")) b->click();
    }
  }, 300);
  menu->actions()[0]->trigger();
  EXPECT_TRUE(WaitFor([&] { return seen; }));
  EXPECT_TRUE(WaitFor([&] { return VisibleWindows("dialog113").empty(); }));

  face->RemoveIcon();
  EXPECT_EQ(face->Icon(), nullptr);
  app.SetFace(nullptr);
}
