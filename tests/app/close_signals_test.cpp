// SIGTERM, SIGHUP and SIGINT to the program while something waits for the
// user in front of the window (offscreen, in this process): the about box,
// a send box's context menu, a menu of the menu bar. It goes as its Escape
// would, the window closes as its close button closes it, and the settings
// file is written.
#include "app/close_signals.h"
#include "app/form1.h"
#include "tests/support/qt_wait.h"
#include "tests/support/scratch_dir.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace {

struct Holding {
    const char* what;
    // Opens it; returns when it has gone (a modal box) or at once (a menu).
    std::function<void(app::TForm1&)> open;
};

struct Signal {
    int number;
    const char* name;
};

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whatever is in front of the window: an open menu or a modal box.
QWidget* InFront()
{
    if (QWidget* const popup = QApplication::activePopupWidget())
        return popup;
    return QApplication::activeModalWidget();
}

TEST(CloseSignals, WhatWaitsForTheUserGoesAndTheWindowCloses)
{
    const Holding holdings[] = {
        {"about box", [](app::TForm1& form) { form.ber1Click(); }},
        {"context menu of the text box",
         [](app::TForm1& form) {
             QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(4, 4),
                                     form.MemoTextOut.mapToGlobal(QPoint(4, 4)));
             QApplication::sendEvent(form.MemoTextOut.viewport(), &event);
         }},
        {"COM menu", [](app::TForm1& form) { form.COM1.popup(form.mapToGlobal(QPoint(40, 20))); }},
    };
    const Signal stops[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};
    const std::filesystem::path before = std::filesystem::current_path();
    for (const Signal& sig : stops) {
        for (const Holding& holding : holdings) {
            SCOPED_TRACE(std::string(sig.name) + " with the " + holding.what);
            testsupport::ScratchDir dir("talven-signals");
            ASSERT_TRUE(dir.Made());
            std::filesystem::current_path(dir.Path());
            {
                app::TForm1 form;
                app::CloseSignals closeSignals(form);
                ASSERT_TRUE(closeSignals.Ok());
                form.FormCreate();
                form.TabControl1.Tabs()->setCurrentIndex(terminal::kTabTerminal);
                form.show();
                // Once it is in front: the signal; should it stay there, the
                // test takes it away itself, so as not to hang.
                bool sent = false;
                QTimer poll;
                QObject::connect(&poll, &QTimer::timeout, [&] {
                    if (!sent && InFront() != nullptr) {
                        sent = true;
                        std::raise(sig.number);
                    }
                });
                poll.start(10);
                bool stayed = false;
                QTimer::singleShot(10000, &form, [&stayed] {
                    if (QWidget* const stuck = InFront()) {
                        stayed = true;
                        stuck->close();
                    }
                });
                holding.open(form);
                EXPECT_TRUE(testsupport::WaitForWithEvents([&] { return !form.isVisible(); }, 5000))
                    << "the window did not close";
                EXPECT_TRUE(sent);
                EXPECT_FALSE(stayed) << "it stayed in front after the signal";
                EXPECT_EQ(InFront(), nullptr);
                EXPECT_EQ(ReadFile(dir / "Talven.ini"), "COM0\r\n");
            }
            std::filesystem::current_path(before);
        }
    }
}

} // namespace
