// SPDX-License-Identifier: MIT
// The library entry, driven directly: this executable links trapshade's
// objects without the platform's entry point, so nothing has notified the
// library before the tests run.
#include <gtest/gtest.h>

#include <string>

#include "library_entry.h"

namespace orbitshade {
namespace {

// One test, because the entry's state lives for the process and the order
// of notifications is the point.
TEST(LibraryEntry, FollowsTheLoaderThroughAttachThreadsAndDetach) {
  EXPECT_EQ(Total, 0) << "before process attach";
  EXPECT_EQ(std::string(StatusText), "");
  EXPECT_FALSE(g_initialisers_ran);

  EXPECT_EQ(LibraryEntry(nullptr, kProcessAttach, nullptr), 1);
  EXPECT_EQ(Total, 9);
  EXPECT_EQ(std::string(StatusText), "LibMain(): DLL loaded");
  EXPECT_TRUE(g_initialisers_ran);
  EXPECT_FALSE(g_finalisers_ran);

  for (uint32_t reason : {uint32_t{kThreadAttach}, uint32_t{kThreadDetach}, 4u, 0xFFFFFFFFu}) {
    EXPECT_EQ(LibraryEntry(nullptr, reason, nullptr), 1) << reason;
    EXPECT_EQ(Total, 9) << reason;
    EXPECT_EQ(std::string(StatusText), "LibMain(): DLL loaded") << reason;
  }

  EXPECT_EQ(LibraryEntry(nullptr, kProcessDetach, nullptr), 1);
  EXPECT_EQ(std::string(StatusText), "LibMain(): DLL unloaded");
  EXPECT_EQ(Total, 9) << "detach keeps the count";
  EXPECT_TRUE(g_finalisers_ran);

  // LibMain itself uses only the reason, and always reports success.
  int instance = 0;
  EXPECT_EQ(LibMain(&instance, kProcessAttach, &instance), 1);
  EXPECT_EQ(std::string(StatusText), "LibMain(): DLL loaded");
  for (uint32_t reason : {2u, 3u, 77u})
    EXPECT_EQ(LibMain(nullptr, reason, nullptr), 1);
  EXPECT_EQ(std::string(StatusText), "LibMain(): DLL loaded");
  EXPECT_EQ(LibMain(nullptr, kProcessDetach, nullptr), 1);
  EXPECT_EQ(std::string(StatusText), "LibMain(): DLL unloaded");
}

} // namespace
} // namespace orbitshade
