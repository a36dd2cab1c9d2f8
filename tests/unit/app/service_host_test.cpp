// The service host against a stand-in service manager: the dispatch table,
// the status reports in order, the control handler's answers and the
// mapping of the dispatcher's result.
#include "app/service_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmio {
namespace {

using namespace service_host;

struct Report {
    uint32_t state, accepts, waitHint;
    bool operator==(const Report&) const = default;
};

// What the stand-in service manager saw, and how it answers.
struct FakeManager {
    std::mutex mu;
    std::vector<Report> reports;
    std::u16string tableName, registeredName;
    bool tableEnded = false;
    HandlerExFn handler = nullptr;
    int dispatcherResult = 1;  // 0: fails with dispatcherError
    uint32_t dispatcherError = 0;
    bool registerFails = false;
    bool fixedFieldsOk = true;
};
FakeManager* fake = nullptr;
int handleTarget = 0;

int VELMIO_SYSTEM_CALL fakeDispatcher(const serviceTableEntry* table) {
    fake->tableName = table[0].serviceName;
    fake->tableEnded = table[1].serviceName == nullptr && table[1].serviceProc == nullptr;
    if (fake->dispatcherResult == 0) return 0;
    // The system runs the service's main routine on a thread of its own.
    std::thread service([table] { table[0].serviceProc(0, nullptr); });
    service.join();
    return 1;
}

void* VELMIO_SYSTEM_CALL fakeRegister(const char16_t* name, HandlerExFn handler, void* context) {
    std::lock_guard lk(fake->mu);
    fake->registeredName = name;
    fake->handler = handler;
    if (fake->registerFails || context != nullptr) return nullptr;
    return &handleTarget;
}

int VELMIO_SYSTEM_CALL fakeSetStatus(void* handle, serviceStatus* st) {
    std::lock_guard lk(fake->mu);
    if (handle != &handleTarget || st->serviceType != 16 || st->win32ExitCode != 0 ||
        st->serviceSpecificExitCode != 0 || st->checkPoint != 0)
        fake->fixedFieldsOk = false;
    fake->reports.push_back({st->currentState, st->controlsAccepted, st->waitHint});
    return 1;
}

uint32_t fakeLastError() { return fake->dispatcherError; }

class ServiceHost : public ::testing::Test {
protected:
    void SetUp() override {
        fake = &manager;
        setServiceManagerAPI({fakeDispatcher, fakeRegister, fakeSetStatus, fakeLastError});
    }
    void TearDown() override {
        setServiceManagerAPI({});
        fake = nullptr;
    }
    std::vector<Report> reports() {
        std::lock_guard lk(manager.mu);
        return manager.reports;
    }
    FakeManager manager;
};

const Report kStartPending{2, 0, 3000}, kRunning{4, 5, 0}, kStopPending{3, 0, 5000}, kStopped{1, 0, 0};

TEST_F(ServiceHost, StopRequestsWhileRunning) {
    // The run function holds on after its channel closed until the test has
    // sent every request, so all of them reach a running service.
    std::mutex mu;
    std::condition_variable cv;
    bool running = false, release = false;
    std::atomic<int> runs{0}, stopsSeen{0};
    RunFunction run = [&](StopChannel& stop) {
        ++runs;
        {
            std::lock_guard lk(mu);
            running = true;
        }
        cv.notify_all();
        stop.wait();
        ++stopsSeen;
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return release; });
        return Error{};
    };

    std::pair<bool, Error> result;
    std::thread mainThread([&] { result = maybeRunAsWindowsService(run); });
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return running; });
    }
    HandlerExFn handler = manager.handler;
    ASSERT_NE(handler, nullptr);

    struct Case {
        uint32_t control;
        uint32_t answer;
        size_t reportsAfter;  // start pending, running, then stop pending each
    };
    const Case cases[] = {
        {4, 0, 2},    // interrogate: nothing
        {2, 120, 2},  // pause: not implemented
        {6, 120, 2},  // continue: not implemented
        {1, 0, 3},    // stop
        {1, 0, 4},    // second stop: reported again, channel closed once
        {5, 0, 5},    // shutdown after a stop
    };
    for (const Case& c : cases) {
        EXPECT_EQ(handler(c.control, 0, nullptr, nullptr), c.answer) << "control " << c.control;
        EXPECT_EQ(reports().size(), c.reportsAfter) << "control " << c.control;
    }
    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    mainThread.join();

    EXPECT_TRUE(result.first);
    EXPECT_FALSE(result.second) << result.second.text();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(stopsSeen, 1);
    EXPECT_EQ(reports(), (std::vector<Report>{kStartPending, kRunning, kStopPending, kStopPending,
                                              kStopPending, kStopped}));
    EXPECT_TRUE(manager.fixedFieldsOk);
    EXPECT_EQ(manager.tableName, u"VelmioServer");
    EXPECT_EQ(manager.registeredName, u"VelmioServer");
    EXPECT_TRUE(manager.tableEnded);

    // A request after the service ended finds no channel to close.
    EXPECT_EQ(handler(1, 0, nullptr, nullptr), 0u);
}

TEST_F(ServiceHost, RunErrorEndsInStoppedWithoutReportingIt) {
    int runs = 0;
    auto result = maybeRunAsWindowsService([&](StopChannel&) {
        ++runs;
        return Error::make("porta occupata");
    });
    EXPECT_TRUE(result.first);
    EXPECT_FALSE(result.second);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(reports(), (std::vector<Report>{kStartPending, kRunning, kStopped}));
}

TEST_F(ServiceHost, HandlerNotInstalledRunsNothing) {
    manager.registerFails = true;
    int runs = 0;
    auto result = maybeRunAsWindowsService([&](StopChannel&) {
        ++runs;
        return Error{};
    });
    EXPECT_TRUE(result.first);
    EXPECT_FALSE(result.second);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(reports().empty());
}

TEST_F(ServiceHost, DispatcherFailures) {
    struct Case {
        uint32_t error;
        bool ranAsService;
        bool failed;
    };
    // 1063: not started by the service manager, so the caller runs in the
    // foreground; anything else is a failure to reach it.
    for (Case c : {Case{1063, false, false}, Case{5, true, true}, Case{1, true, true}}) {
        manager.dispatcherResult = 0;
        manager.dispatcherError = c.error;
        bool called = false;
        auto [ran, err] = maybeRunAsWindowsService([&](StopChannel&) {
            called = true;
            return Error{};
        });
        EXPECT_EQ(ran, c.ranAsService) << c.error;
        EXPECT_EQ(static_cast<bool>(err), c.failed) << c.error;
        if (c.failed) {
            EXPECT_EQ(err.sysCode(), static_cast<int>(c.error));
        }
        EXPECT_FALSE(called);
    }
}

TEST(ServiceHostWithoutManager, MissingFunctionsMeanNotAService) {
    // No dispatcher to call (a system without advapi32): the foreground.
    setServiceManagerAPI({});
    auto [ran, err] = maybeRunAsWindowsService([](StopChannel&) { return Error{}; });
    EXPECT_FALSE(ran);
    EXPECT_FALSE(err);
    // Status reports without a handle or function are skipped quietly.
    setSvcStatus(4, 5, 0);
}

}  // namespace
}  // namespace velmio
