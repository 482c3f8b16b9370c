// The platform calls: a thread's name as the system keeps it, cut where every platform keeps it.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>

#include "common/port.hpp"

namespace vse {
namespace {

#if defined(__linux__) || defined(__APPLE__)
TEST(Port, ThreadNamesAreCutToWhatEverySystemKeeps) {
    const std::string long_name = "vse-a-name-longer-than-fifteen";
    for (const std::string& name : {std::string("vse-short"), long_name}) {
        std::string seen;
        std::thread([&] {
            port::name_this_thread(name);
            char buf[64] = {};
            ASSERT_EQ(pthread_getname_np(pthread_self(), buf, sizeof(buf)), 0);
            seen = buf;
        }).join();
        EXPECT_EQ(seen, name.substr(0, port::kMaxThreadName));
    }
}
#endif

}  // namespace
}  // namespace vse
