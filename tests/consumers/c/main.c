/* SPDX-License-Identifier: MIT */
/* A C11 program using the installed library: write a profile, read it back
 * with the lookups, the walks and a reader, and change it with an edit. */

#include <errno.h>
#include <profiles/profiles.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

/* Writes a small profile in the current directory, changes it through two edits and checks the
   results by reading the file back. Between the edits a reader looks at what the first one
   committed; the second merges a fragment. The callbacks only add to a total their context points
   to and return 0, which lets a walk go on. Later counts rest on the keys earlier steps left, so
   the order matters. */
static int count_section(void* ctx, const char* section) {
  (void)section;
  ++*(int*)ctx;
  return 0;
}

static int count_entry(void* ctx, const char* key, const char* value) {
  (void)key;
  (void)value;
  ++*(int*)ctx;
  return 0;
}

static int count_finding(void* ctx, unsigned long line, const char* finding) {
  (void)line;
  (void)finding;
  ++*(int*)ctx;
  return 0;
}

static int count_change(void* ctx, const char* section, const char* key, const char* value) {
  (void)section;
  (void)key;
  (void)value;
  ++*(int*)ctx;
  return 0;
}

static int append(void* ctx, const char* data, size_t n) {
  size_t* total = ctx;
  (void)data;
  *total += n;
  return 0;
}

#define CHECK(c)                              \
  do {                                        \
    if (!(c)) {                               \
      printf("c consumer: failed: %s\n", #c); \
      return 1;                               \
    }                                         \
  } while (0)

int main(void) {
  const char* file = "consumer-c.ini";
  char colour[32];
  CHECK(WritePrivateProfileString("Window", "Colour", "blue", file) == 1);
  CHECK(WritePrivateProfileString("Window", "Width", "800", file) == 1);
  /* The lower-case names find Window/Colour, and the result is the length without the terminator:
     4 for blue. Height is not written yet, so its lookup gives the default 480. */
  int16_t n =
      GetPrivateProfileString("window", "colour", "black", colour, (int16_t)sizeof colour, file);
  WORD width = GetPrivateProfileInt("Window", "Width", 640, file);
  WORD height = GetPrivateProfileInt("Window", "Height", 480, file);
  CHECK(n == 4 && strcmp(colour, "blue") == 0 && width == 800 && height == 480);
  CHECK(strcmp(profiles_version(), "1.1.0") == 0);

  /* Several changes in one replacement; a dry run first, touching nothing. */
  profiles_edit* e = profiles_edit_open(file);
  CHECK(e != NULL);
  CHECK(profiles_edit_set(e, "Window", "Height", "600") == 1);
  CHECK(profiles_edit_set(e, "Fonts", "Size", "12") == 1);
  /* Set and deleted within the same edit, Old never reaches the file, which is why only Window and
     Fonts are counted after the commit. */
  CHECK(profiles_edit_set(e, "Old", "x", "1") == 1);
  CHECK(profiles_edit_delete_section(e, "Old") == 1);
  CHECK(profiles_edit_delete_key(e, "Window", "Gone") == 1);
  /* A key holding = is refused with EINVAL, yet the edit stays usable: the dry run and commit
     below still return 1. */
  CHECK(profiles_edit_set(e, "Bad", "k=", "v") == 0 && errno == EINVAL);
  CHECK(profiles_edit_wait(e, 1000) == 1);
  CHECK(profiles_edit_mode(e, 0644) == 1);
  CHECK(profiles_edit_require_key(e, "Window", "Colour") == 1);
  size_t shown = 0;
  int changed = 0;
  CHECK(profiles_edit_dry_run(e, append, &shown, &changed) == 1 && changed == 1);
  CHECK(GetPrivateProfileInt("Window", "Height", 480, file) == 480);
  CHECK(profiles_edit_commit(e, &changed) == 1 && changed == 1);
  profiles_edit_close(e);

  int sections = 0, entries = 0;
  CHECK(profiles_sections(file, count_section, &sections) == 1 && sections == 2);
  CHECK(profiles_entries(file, "Window", count_entry, &entries) == 1 && entries == 3);
  char path[4096];
  CHECK(profiles_which(file, path, sizeof path) == strlen(file));

  profiles_read* r = profiles_read_open(file);
  CHECK(r != NULL);
  CHECK(profiles_read_wait(r, 0) == 1);
  /* The callbacks only add, so the 2 and 3 from the earlier walks must go first; otherwise the
     Fonts count would be 4, not 1. */
  sections = 0;
  entries = 0;
  /* Both callbacks get the same counter, so sections and entries are added together here. */
  CHECK(profiles_read_sections(r, count_section, count_entry, &sections) == 1);
  CHECK(profiles_read_entries(r, "Fonts", count_entry, &entries) == 1 && entries == 1);
  CHECK(profiles_read_exists(r, "fonts", "SIZE") == 1);
  unsigned size = 0;
  CHECK(profiles_read_int(r, "Fonts", "Size", &size) == 1 && size == 12);
  CHECK(profiles_read_string(r, "Window", "Height", "", colour, (int16_t)sizeof colour) == 3);
  {
    int findings = 0;
    CHECK(profiles_read_check(r, count_finding, &findings) == 1 && findings == 0);
  }
  profiles_read_close(r);

  /* A fragment merged, every section of a name deleted, the linter. */
  {
    const char* fragment = "consumer-c-fragment.ini";
    FILE* f = fopen(fragment, "wb");
    int fd, changes = 0, findings = 0;
    unsigned long line = 0;
    /* Closing the stream flushes the fragment, so the descriptor opened below can read all of it. */
    CHECK(f != NULL && fputs("[Fonts]\r\nFace=mono\r\n[Extra]\r\na=1\r\n", f) >= 0 &&
          fclose(f) == 0);
    e = profiles_edit_open(file);
    CHECK(e != NULL);
    fd = open(fragment, O_RDONLY);
    CHECK(fd >= 0 && profiles_edit_merge(e, fd, &line) == 1);
    close(fd);
    CHECK(profiles_edit_delete_sections(e, "Extra") == 1);
    CHECK(profiles_edit_set(e, "Bad]", "k", "v") == 0 && errno == EINVAL &&
          profiles_edit_why(e)[0] != '\0');
    /* Two keys merged from the fragment and one section delete make 3; the refused set adds
       nothing. */
    CHECK(profiles_edit_each(e, count_change, &changes) == 1 && changes == 3);
    CHECK(profiles_edit_commit(e, &changed) == 1 && changed == 1);
    profiles_edit_close(e);
    /* Extra came only from the fragment and was deleted in the same edit, so the default is
       returned; colour now holds none, which the last line prints. */
    CHECK(GetPrivateProfileString("Extra", "a", "none", colour, (int16_t)sizeof colour, file) ==
              4 &&
          strcmp(colour, "none") == 0);
    CHECK(profiles_check(file, count_finding, &findings) == 1 && findings == 0);
    remove(fragment);
  }
  printf("c consumer: %s %u %s, %zu bytes shown before the commit\n", "blue", width, colour, shown);
  return 0;
}
