// Errors dropped on purpose reach the log at debug level with the step's name and the error's text.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cdp/errors.h"
#include "shell/logging.h"
#include "support/log_capture.h"
#include "util/errors.h"
#include "util/ignored.h"

namespace tarnwicket {
namespace {

TEST(IgnoredErrors, AreWrittenAtDebugLevelWithTheirOwnText) {
    shell::get_logger("tarnwicket");  // the logging set-up installs the writer
    testing::LogCapture log;
    struct Case {
        // The lambdas capture nothing, so they convert to plain function pointers, and one table
        // can hold throws of different types, even an int.
        void (*raise)();
        const char* text;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("tab already closed"); }, "DEBUG ignored error (closing a tab): tab already closed"},
        {[] { throw 42; }, "DEBUG ignored error (closing a tab): an error of unknown kind"},
        {[] { throw cdp::Timeout("Browser.close got no answer within 3000 ms"); },
         "DEBUG ignored error (closing a tab): Browser.close got no answer within 3000 ms"},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
        } catch (...) {
            // The exception is not passed in; the call takes the one being handled, so it has to
            // be made inside a catch block.
            util::note_ignored_error("closing a tab");
        }
        EXPECT_TRUE(log.contains(c.text)) << c.text;
    }
    // The capture spans all the cases, so this total also shows that each error was logged just
    // once.
    EXPECT_EQ(log.count("ignored error"), std::size(cases));
}

TEST(TimeOuts, TheBrowserClientsTimeOutIsTheOneTimeOutTypeAndStillABrowserFailure) {
    // Returns a bit set: 1 for a time-out, 2 for a time-out that is also a browser failure, 4 for
    // another runtime error.
    auto kinds_caught = [](auto raise) {
        int kinds = 0;
        try {
            raise();
        } catch (const TimeoutError& e) {
            kinds |= 1;
            try {
                // Rethrowing keeps the exception's real type, so the inner handlers can test the
                // same object against a second base class.
                throw;
            } catch (const cdp::CdpError&) {
                kinds |= 2;
            } catch (...) {
                util::note_ignored_error("test: not a browser failure");
            }
            EXPECT_STREQ(e.what(), "waited too long");
        } catch (const std::runtime_error& e) {
            kinds |= 4;
            EXPECT_STREQ(e.what(), "waited too long");
        }
        return kinds;
    };
    // The client's time-out is caught as both types, giving 3; a plain TimeoutError gives 1.
    EXPECT_EQ(kinds_caught([] { throw cdp::Timeout("waited too long"); }), 1 | 2);
    EXPECT_EQ(kinds_caught([] { throw TimeoutError("waited too long"); }), 1);
    EXPECT_EQ(kinds_caught([] { throw cdp::BrowserGone("waited too long"); }), 4);
}

}  // namespace
}  // namespace tarnwicket
