// SPDX-License-Identifier: MIT
#include "model_lookup.h"

#include "profiles/profiles.h"
#include "test_util.h"
#include "testing/reference_lookup.h"

namespace testutil {

::testing::AssertionResult LookupMatchesModel(const std::string& raw, const char* app,
                                              const char* key, const char* def, int16_t size,
                                              const char* file, char fill) {
  // Both buffers start as the same fill, so a byte that only one side writes shows up later. A
  // negative size would become a huge length here.
  std::string got(static_cast<size_t>(size), fill), want = got;
  const int16_t n = GetPrivateProfileString(app, key, def, &got[0], size, file);
  // The model reads raw from memory, the library reads file, so the caller must have written raw
  // there first.
  const int16_t m = reference::GetString(&raw, app, key, def, want, size);
  if (n != m)
    return ::testing::AssertionFailure() << "the library gives " << n << ", the model " << m;
  // Compares all size bytes, including those after the terminating NUL.
  if (got != want)
    return ::testing::AssertionFailure() << "the library leaves\n"
                                         << Show(got) << "\nthe model\n"
                                         << Show(want);
  return ::testing::AssertionSuccess();
}

}  // namespace testutil
