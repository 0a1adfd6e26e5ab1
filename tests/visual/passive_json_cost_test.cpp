// What the passive-JSON check costs beyond the value it reads: memory allocated while it walks,
// counted by replacing the global allocation functions of this program. The walk must not copy
// the way down to every element (a long key over many items made that quadratic).

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "corvane_backtester/strategies/visual/package.hpp"

namespace {

constinit thread_local bool g_counting = false;
constinit thread_local std::size_t g_counted_bytes = 0;

void* counted_allocation(std::size_t size) noexcept {
    if (g_counting) g_counted_bytes += size;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = counted_allocation(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace corvane::visual {
namespace {

using common::ojson;

std::size_t bytes_allocated_by_check(const ojson& value) {
    g_counted_bytes = 0;
    g_counting = true;
    try {
        validate_passive_json(value, "workspace_json");
    } catch (...) {
        g_counting = false;
        throw;
    }
    g_counting = false;
    return g_counted_bytes;
}

TEST(VisualPassiveJsonCost, WalkAllocatesNothingPerElement) {
    const std::string long_key(MAX_PASSIVE_STRING_LENGTH, 'k');
    ojson items = ojson::array();
    for (int i = 0; i < 40000; ++i) items.push_back(nullptr);
    ojson deep = ojson::array();
    for (int i = 0; i < 2000; ++i) deep.push_back(i);
    for (int level = 0; level < 8; ++level) deep = ojson{{long_key, deep}};
    ojson wide = ojson::object();
    for (int i = 0; i < 2000; ++i) wide[std::to_string(i) + long_key.substr(0, 2000)] = ojson{{"v", i}};

    const std::vector<std::pair<const char*, ojson>> cases{
        {"a key at the bound over 40000 items", ojson{{long_key, items}}},
        {"eight such keys nested over 2000 items", deep},
        {"2000 long keys side by side", wide}};
    for (const auto& [name, value] : cases) {
        // Copying the path once per element would take the key's length times the items here
        // (hundreds of megabytes); the walk itself needs a few hundred bytes for its steps.
        EXPECT_LT(bytes_allocated_by_check(value), 16u * 1024u) << name;
    }
}

TEST(VisualPassiveJsonCost, RefusalStillNamesTheWholePath) {
    const std::string key(300, 'a');
    ojson items = ojson::array();
    for (int i = 0; i < 1000; ++i) items.push_back(i);
    items.push_back(ojson{{"__proto__", 1}});
    try {
        bytes_allocated_by_check(ojson{{key, ojson{{"b", items}}}});
        FAIL() << "accepted";
    } catch (const VisualStrategyPortabilityError& error) {
        EXPECT_EQ(std::string(error.what()), "workspace_json." + key + ".b[1000].__proto__ es una clave prohibida.");
    }
}

}  // namespace
}  // namespace corvane::visual
