#pragma once
// Test support: the learned-symbols file is process-wide (the catalogue is cached), so a test
// program that reaches the catalogue gives it one temporary folder for the whole run, set
// before anything loads it. Include once per test program.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "corvane_backtester/config/symbols.hpp"
#include "process.hpp"

namespace corvane::testing {

class LearnedRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        setenv("CORVANE_LEARNED_SYMBOLS_ROOT", (dir_->path() / "learned").c_str(), 1);
        config::invalidate();
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<TempDir> dir_;
};

inline const auto* const kLearnedRootEnvironment = ::testing::AddGlobalTestEnvironment(new LearnedRootEnvironment);

}  // namespace corvane::testing
