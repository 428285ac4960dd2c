// Fetch slots and platform locks: who waits for whom, the exact time-out messages, and the number of
// slots the machine and FETCH_MAX_PARALLEL give.
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "browser/fetch_slots.h"
#include "shell/config.h"
#include "util/context.h"
#include "util/errors.h"

namespace tarnwicket::browser {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t GiB = 1024ull * 1024 * 1024;

TEST(MaxParallelFetch, FromTheEnvironmentOrTheMachine) {
    struct Case {
        std::optional<std::string> env;
        unsigned cpus;
        std::optional<uint64_t> memory;
        int expected;
    };
    const std::vector<Case> cases = {
        {"0", 8, 16 * GiB, 1},
        {"-4", 8, 16 * GiB, 1},
        {"5", 2, 1 * GiB, 5},     // the variable may go beyond the machine's own limit
        {" 7 ", 8, 16 * GiB, 7},
        {"2.5", 8, 16 * GiB, 3},  // not a whole number: the machine decides
        {"abc", 8, 16 * GiB, 3},
        {"2.5", 2, 16 * GiB, 1},
        {"", 8, 16 * GiB, 3},
        {std::nullopt, 2, 16 * GiB, 1},  // two cores: fully serial
        {std::nullopt, 8, 16 * GiB, 3},
        {std::nullopt, 64, 256 * GiB, 3},
        {std::nullopt, 8, 1 * GiB, 1},  // 1 GB of memory
        {std::nullopt, 8, 3 * GiB, 2},  // (3 - 1.5) / 0.7 = 2.1
        {std::nullopt, 8, 4 * GiB, 3},  // 3.57 truncated
        {std::nullopt, 3, 16 * GiB, 2},
        {std::nullopt, 0, 16 * GiB, 1},  // processor count unknown
        {std::nullopt, 8, std::nullopt, 3},
        {std::nullopt, 1, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.value_or("<unset>") + " cpus=" + std::to_string(c.cpus));
        EXPECT_EQ(compute_max_parallel_fetch(c.env, c.cpus, c.memory), c.expected);
    }
    // A server's setting counts as given; the process's gate is sized from the process's configuration.
    EXPECT_EQ(max_parallel_fetch(std::string("5")), 5);
    EXPECT_GE(max_parallel_fetch(std::nullopt), 1);
    EXPECT_EQ(current_fetch_gate().slots(), max_parallel_fetch(shell::config().FETCH_MAX_PARALLEL));
}

// A fetch held by another thread until release() is called.
class HeldFetch {
public:
    HeldFetch(FetchGate& gate, std::optional<std::string> platform, std::optional<double> timeout = 5.0) {
        thread_ = std::thread([this, &gate, platform, timeout] {
            try {
                auto g = gate.enter(timeout, platform);
                entered_.set_value(true);
                release_.get_future().wait();
            } catch (const std::exception& e) {
                error_ = e.what();
                entered_.set_value(false);
            }
        });
        entered_future_ = entered_.get_future();
    }
    ~HeldFetch() {
        release();
        thread_.join();
    }
    // Whether it got in within `limit`; nothing while it still waits.
    std::optional<bool> entered_within(std::chrono::milliseconds limit) {
        if (entered_future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
        if (!result_) result_ = entered_future_.get();
        return result_;
    }
    void release() {
        if (!released_) release_.set_value();
        released_ = true;
    }
    const std::string& error() const { return error_; }

private:
    std::promise<bool> entered_;
    std::future<bool> entered_future_;
    std::optional<bool> result_;
    std::promise<void> release_;
    bool released_ = false;
    std::string error_;
    std::thread thread_;
};

TEST(FetchLock, WithOneSlotASecondPlatformWaitsForTheFirst) {
    FetchGate gate(1);
    HeldFetch first(gate, "bilibili");
    ASSERT_EQ(first.entered_within(5s), true);
    HeldFetch second(gate, "douyin", std::nullopt);  // no time-out: waits as long as it takes
    EXPECT_EQ(second.entered_within(300ms), std::nullopt);
    first.release();
    EXPECT_EQ(second.entered_within(5s), true);
}

TEST(FetchLock, SlotTimeOutMessageAndThePlatformLockIsGivenBack) {
    FetchGate gate(1);
    HeldFetch first(gate, "bilibili");
    ASSERT_EQ(first.entered_within(5s), true);
    try {
        gate.enter(0.2, std::string("douyin"));
        FAIL() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "fetch_lock semaphore timeout after 0.2s");
    }
    // Douyin's lock was released: another thread takes it at once (it then waits for the slot only).
    std::atomic<bool> got_platform{false};
    std::thread probe([&] {
        try {
            gate.enter(0.1, std::string("douyin"));
        } catch (const TimeoutError& e) {
            got_platform = std::string(e.what()).find("semaphore") != std::string::npos;
        }
    });
    probe.join();
    EXPECT_TRUE(got_platform);
}

TEST(FetchLock, ThreeSlotsRunThreePlatformsWhileASecondFetchOfABusyPlatformHoldsNoSlot) {
    FetchGate gate(3);
    HeldFetch bili(gate, "bilibili");
    HeldFetch douyin(gate, "douyin");
    ASSERT_EQ(bili.entered_within(5s), true);
    ASSERT_EQ(douyin.entered_within(5s), true);
    EXPECT_EQ(gate.free_slots(), 1);

    HeldFetch bili_again(gate, "bilibili", 1.0);
    EXPECT_EQ(bili_again.entered_within(200ms), std::nullopt);
    EXPECT_EQ(gate.free_slots(), 1);  // waiting on bilibili's lock, not on a slot

    HeldFetch weibo(gate, "weibo");
    EXPECT_EQ(weibo.entered_within(5s), true);  // the third platform still finds its slot
    EXPECT_EQ(gate.free_slots(), 0);

    EXPECT_EQ(bili_again.entered_within(5s), false);
    EXPECT_EQ(bili_again.error(), "fetch_lock(platform=bilibili) timeout after 1s");
}

TEST(FetchLock, SameThreadTwiceForOnePlatformPassesTheLockButNeedsASecondSlot) {
    FetchGate one(1);
    {
        auto outer = one.enter(5.0, std::string("zhihu"));
        try {
            auto inner = one.enter(0.3, std::string("zhihu"));
            FAIL() << "a second slot was handed out";
        } catch (const TimeoutError& e) {
            EXPECT_STREQ(e.what(), "fetch_lock semaphore timeout after 0.3s");
        }
        EXPECT_EQ(one.free_slots(), 0);
    }
    EXPECT_EQ(one.free_slots(), 1);
    // The failed inner entry left no extra hold on the re-entrant lock: another thread gets it.
    HeldFetch other(one, "zhihu", 1.0);
    EXPECT_EQ(other.entered_within(5s), true);
    other.release();

    FetchGate two(2);
    auto outer = two.enter(1.0, std::string("zhihu"));
    auto inner = two.enter(1.0, std::string("zhihu"));
    EXPECT_EQ(two.free_slots(), 0);
}

TEST(FetchLock, AnErrorInsideTheScopePassesThroughAndReleasesBoth) {
    FetchGate gate(1);
    EXPECT_THROW(
        {
            auto g = gate.enter(1.0, std::string("kuaishou"));
            throw std::runtime_error("fetch failed");
        },
        std::runtime_error);
    EXPECT_EQ(gate.free_slots(), 1);
    HeldFetch next(gate, "kuaishou", 1.0);
    EXPECT_EQ(next.entered_within(5s), true);
}

TEST(FetchLock, WithoutAPlatformOnlyASlotIsTaken) {
    FetchGate gate(2);
    HeldFetch audio(gate, std::nullopt);
    HeldFetch audio2(gate, std::nullopt);
    EXPECT_EQ(audio.entered_within(5s), true);
    EXPECT_EQ(audio2.entered_within(5s), true);
    EXPECT_EQ(gate.free_slots(), 0);
    try {
        gate.enter(0.1, std::nullopt);
        FAIL();
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "fetch_lock semaphore timeout after 0.1s");
    }
}

// fetch_lock takes from the gate bound to the thread (a server's own), carried into the threads its work
// starts; two servers' gates share neither slots nor platform locks; with nothing bound the process's
// gate is used.
TEST(FetchLock, TakesFromTheGateBoundToTheThreadElseTheProcesss) {
    const int process_free = current_fetch_gate().free_slots();
    FetchGate one(1), two(2);
    {
        util::BindToThread<FetchGate> bound(&one);
        auto held = fetch_lock(1.0, std::string("bilibili"));
        EXPECT_EQ(one.free_slots(), 0);

        std::string carried_error;
        std::thread(util::carry_context([&] {
            try {
                auto g = fetch_lock(0.1, std::nullopt);
            } catch (const TimeoutError& e) {
                carried_error = e.what();
            }
        })).join();
        EXPECT_EQ(carried_error, "fetch_lock semaphore timeout after 0.1s") << "the carried thread left its gate";

        // The other server's gate, bound on a thread of its own: bilibili's lock and both slots are free.
        std::string other_error;
        int other_free = -1;
        std::thread([&] {
            util::BindToThread<FetchGate> other(&two);
            try {
                auto a = fetch_lock(0.1, std::string("bilibili"));
                auto b = fetch_lock(0.1, std::string("douyin"));
                other_free = two.free_slots();
            } catch (const TimeoutError& e) {
                other_error = e.what();
            }
        }).join();
        EXPECT_EQ(other_error, "");
        EXPECT_EQ(other_free, 0);
        EXPECT_EQ(current_fetch_gate().free_slots(), 0) << "the bound gate is the one in use";
    }
    EXPECT_EQ(one.free_slots(), 1);
    EXPECT_EQ(two.free_slots(), 2);

    EXPECT_EQ(current_fetch_gate().free_slots(), process_free) << "the process's gate was touched";
    {
        auto g = fetch_lock(1.0, std::string("bilibili"));
        EXPECT_EQ(current_fetch_gate().free_slots(), process_free - 1);
        EXPECT_EQ(one.free_slots(), 1);
    }
    EXPECT_EQ(current_fetch_gate().free_slots(), process_free);
}

}  // namespace
}  // namespace tarnwicket::browser
