#include <dlfcn.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vision/engine_threads.hpp"

extern "C" {
void GOMP_parallel(void (*body)(void*), void* data, unsigned threads, unsigned flags);
void GOMP_parallel_sections(void (*body)(void*), void* data, unsigned threads, unsigned count, unsigned flags);
unsigned GOMP_sections_next();
void GOMP_sections_end_nowait();
}

namespace tavik::vision {
namespace {

TEST(EngineThreads, TheEngineReachesTheProgramsOwnRegionEntryPointsNotTheRuntimes) {
  // The engine's calls bind to the first definition in the program's lookup order; the runtime's would cost a
  // system call per region.
  engine_threads::confine_to_calling_thread();
  for (const char* name : {"GOMP_parallel", "GOMP_parallel_sections", "GOMP_sections_next", "GOMP_sections_end_nowait",
                           "GOMP_sections_start", "GOMP_sections_end"}) {
    void* const bound = dlsym(RTLD_DEFAULT, name);
    ASSERT_NE(bound, nullptr) << name;
    Dl_info info{};
    ASSERT_NE(dladdr(bound, &info), 0) << name;
    EXPECT_EQ(std::string_view(info.dli_fname).find("libgomp"), std::string_view::npos)
        << name << " comes from " << info.dli_fname;
  }
}

// What a compiled `parallel sections` region does: takes block numbers until none is left.
struct SectionsRun {
  std::vector<std::string>* log;
  std::string name;
  unsigned nested_blocks = 0;  // a region of this many blocks runs inside block 1
};

void run_sections(void* data) {
  const SectionsRun& run = *static_cast<const SectionsRun*>(data);
  for (unsigned block = GOMP_sections_next(); block != 0; block = GOMP_sections_next()) {
    run.log->push_back(run.name + std::to_string(block));
    if (block == 1 && run.nested_blocks > 0) {
      SectionsRun inner{run.log, run.name + "." + std::to_string(block) + ":"};
      GOMP_parallel_sections(&run_sections, &inner, 4, run.nested_blocks, 0);
    }
  }
  GOMP_sections_end_nowait();
}

TEST(EngineThreads, RunsEachSectionOnceInOrderAlsoAroundANestedRegion) {
  struct Case {
    unsigned blocks;
    unsigned nested_blocks;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0, 0, {}},
      {1, 0, {"a1"}},
      {4, 0, {"a1", "a2", "a3", "a4"}},
      {3, 2, {"a1", "a.1:1", "a.1:2", "a2", "a3"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    SectionsRun outer{&log, "a", c.nested_blocks};
    GOMP_parallel_sections(&run_sections, &outer, 4, c.blocks, 0);
    EXPECT_EQ(log, c.expected) << c.blocks << " blocks";
  }
  // A plain region runs its body once, here.
  int runs = 0;
  GOMP_parallel([](void* data) { ++*static_cast<int*>(data); }, &runs, 8, 0);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace tavik::vision
