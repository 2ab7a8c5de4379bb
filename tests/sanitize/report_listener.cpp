// Sanitizer builds: each test gets a report folder of its own, for its own
// process and every program it starts; a report found there after the test
// fails it, with the report as the message.
#include "support/sanitizer_reports.h"

#include <gtest/gtest.h>
#include <sanitizer/common_interface_defs.h>

#include <cstdlib>
#include <string>

namespace {

class report_listener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &test) override
    {
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        for (char &c : name)
            if (c == '/')
                c = '_';
        folder_ = "tests/" + name;
        std::string report = rig::sanitizer_report_folder(folder_) + "/report";
        __sanitizer_set_report_path(report.c_str());
        // programs started from here read log_path from the environment
        std::string option = "log_path=" + report;
        for (const char *variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            setenv(variable, option.c_str(), 1);
    }

    void OnTestEnd(const ::testing::TestInfo &) override
    {
        for (const auto &r : rig::new_sanitizer_reports(folder_, {}))
            ADD_FAILURE() << "sanitizer report " << r;
    }

    void OnTestProgramEnd(const ::testing::UnitTest &) override
    {
        // the leak check at exit then reports with the test's own output
        __sanitizer_set_report_path("stderr");
    }

private:
    std::string folder_;
};

[[maybe_unused]] const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new report_listener);
    return true;
}();

}  // namespace
