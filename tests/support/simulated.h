// Fixture for tests on the simulated platform: a fresh platform per test,
// and at the end no object, temporary or contract breach left behind.
#pragma once

#include "interface/error_text.h"
#include "setup/simulated/simulated_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drel::test {

class Simulated : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::reset();
        g_last_create_error[0] = '\0';
    }
    void TearDown() override {
        for (const auto &p : sim::problems()) {
            ADD_FAILURE() << "simulated platform: " << p;
        }
        sim::reset();
    }

    // The log without the autorelease pool entries.
    static std::vector<std::string> platform_calls() {
        std::vector<std::string> out;
        for (auto &c : sim::calls()) {
            if (c.rfind("autorelease", 0) != 0) {
                out.push_back(c);
            }
        }
        return out;
    }
};

} // namespace drel::test
