/* SPDX-License-Identifier: MIT */
/* profiles: settings kept in profile files.
 *
 * A profile is a text file of sections. A section opens with a header line
 * "[name]" in the first column and holds key lines "key=value". Files are in
 * DOS text form on every platform: lines end with CR LF, every CR is dropped
 * on reading, and a Ctrl-Z byte ends the data. A UTF-8 byte order mark
 * (EF BB BF) at the start of the file (a CR among its bytes dropped, as any)
 * is skipped by every reader; anywhere else those bytes are data. Section
 * and key names compare without regard to ASCII letter case; nothing is ever trimmed, so "key =1"
 * holds the key "key " and "key= 1" the value " 1". A line is read in pieces
 * of at most 255 bytes, and each piece is matched as a line of its own.
 *
 * Every call names its profile, opens it, does its work and closes it again;
 * nothing is cached and no call keeps state, so calls may run from several
 * threads at once. The profile name is searched for: first as given (a bare
 * name in the current directory), then its last component in each directory
 * of PATH. Only "no such file" moves the search on (and a PATH directory the
 * user may not enter): a profile that is there but cannot be used (not
 * readable, in a directory that may not be searched, a symbolic-link loop)
 * stops it, so that no other profile is read or changed in its place. A
 * directory, FIFO, socket or terminal found under the name is never read.
 * Any other device is read no further than its first 4 KiB: one that holds
 * more (/dev/zero) reads as absent, with EINVAL; /dev/null reads as empty.
 *
 * The library only reads the strings it is given and writes only into the
 * buffer a caller hands it, never more than the size the caller states. No
 * call throws or aborts, out of memory included.
 */

#ifndef PROFILES_PROFILES_H_
#define PROFILES_PROFILES_H_

#include <stddef.h>
#include <stdint.h>

/* Only the shared library exports the calls: built into a static library
 * they stay hidden, so that a consumer's own shared library that takes them
 * in does not export them in turn. */
#if defined(PROFILES_BUILDING_SHARED_LIBRARY) && defined(__GNUC__)
#define PROFILES_API __attribute__((visibility("default")))
#else
#define PROFILES_API
#endif

/* No call ever throws: from C++11 on they are noexcept (C++98 and C++03
 * have no such word). */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define PROFILES_NOEXCEPT noexcept
#else
#define PROFILES_NOEXCEPT
#endif

/* The calls are declared with <stdint.h> types and plain char pointers. The
 * short type names below are what they mean; a program that has names of
 * its own by these spellings (<X11/Xmd.h> has BOOL, older code often has
 * them all) defines PROFILES_NO_TYPE_NAMES before including this header. */
#ifndef PROFILES_NO_TYPE_NAMES
typedef char* LPSTR;        /* a NUL-terminated byte string the callee fills */
typedef const char* LPCSTR; /* a NUL-terminated byte string only read */
typedef int16_t BOOL;       /* 0 false, nonzero true */
typedef uint16_t WORD;      /* 16-bit unsigned */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the value of key `lpKeyName` in section `lpApplicationName` of the
 * profile `lpFileName` into `lpReturnedString`, a buffer of `nSize` bytes.
 *
 * Only the first section of that name counts, and in it only the key lines up
 * to the next line that begins with '['; the first matching key line wins.
 * The value is everything after the first '=' up to the end of the line (or
 * of its first 255-byte piece), cut to nSize - 1 bytes; it is always
 * NUL-terminated.
 *
 * Returns the number of bytes placed before the NUL, or nSize when the value
 * had to be cut to fit. When the profile, the section or the key is missing,
 * or the value is empty, `lpDefault` is copied instead the same way (result:
 * its length, or nSize when it was cut); with a null `lpDefault` the buffer
 * gets NUL at positions 0 and 1 and the result is 0.
 *
 * With a null `lpKeyName` the call lists key names instead: from the line
 * after the section's header to the end of the file (later sections too),
 * each line gives one NUL-terminated entry, the bytes before its first '='
 * (an empty entry for a line without '='), and one more NUL closes the list.
 * The result is the number of bytes placed before that closing NUL; when the
 * buffer filled up before the file ended, its last two bytes are NUL and the
 * result is nSize - 2. A missing profile or section gives NUL at positions 0
 * and 1 and the result 0; `lpDefault` is not used.
 *
 * `lpDefault` may lie in the buffer itself (a buffer pre-filled with its
 * default): it comes back as any other default would.
 *
 * errno: left exactly as the caller left it, unless a profile was found but
 * could not be read; then it says why (EACCES for a profile that may not be
 * read, a directory that may not be searched, or a symbolic link in a
 * world-writable sticky directory owned by neither the caller nor the
 * directory's owner, which is never followed, EISDIR for a directory,
 * EINVAL for a FIFO, socket or terminal, or a device that holds more than
 * 4 KiB, ELOOP for a link loop, the read's
 * error for an I/O error, ENOMEM when out of memory, EWOULDBLOCK when an
 * in-place update kept the profile locked for 30 seconds), and the default
 * or the empty result is given as for a missing profile. A lookup waits
 * for an in-place update that is overwriting the profile (at most that
 * long), and then reads the whole new profile; on the rename path it never
 * waits. A missing profile,
 * section or key is no error: errno set to 0 before the call is still 0
 * after it.
 *
 * REQUIRES: nSize >= 2 for the results above. With nSize == 1 only a NUL is
 * written; with nSize <= 0 or a null buffer nothing is written; the result
 * is then 0. A null section or file name reads as a missing profile. */
PROFILES_API int16_t GetPrivateProfileString(const char* lpApplicationName, const char* lpKeyName,
                                             const char* lpDefault, char* lpReturnedString,
                                             int16_t nSize,
                                             const char* lpFileName) PROFILES_NOEXCEPT;

/* Reads the value of key `lpKeyName` in section `lpApplicationName` as an
 * unsigned 16-bit number.
 *
 * At most the first six bytes of the value are converted: leading white
 * space is skipped, one '+' or '-' is accepted, then decimal digits up to the
 * first other byte (none gives 0). A result below 0 or above 65535 gives 0.
 * `nDefault`, read as the same 16 bits unsigned (-1 gives 65535), is returned
 * only when nothing was found: the profile, section or key is missing, or the
 * value is empty. With a null `lpKeyName` the first entry of the section's
 * key list (see GetPrivateProfileString) is converted. errno: as for
 * GetPrivateProfileString. */
PROFILES_API uint16_t GetPrivateProfileInt(const char* lpApplicationName, const char* lpKeyName,
                                           int16_t nDefault,
                                           const char* lpFileName) PROFILES_NOEXCEPT;

/* Sets key `lpKeyName` of section `lpApplicationName` to `lpString` in the
 * profile `lpFileName`, or, with a null `lpKeyName`, deletes the section,
 * or, with a key name and a null `lpString`, deletes the key.
 *
 * Setting replaces the first matching key line of the first section of that
 * name with "key=value"; a missing key is added at the end of its section
 * (after its last line of any kind, before the next line that begins with
 * '['); a missing section is added, with the key, at the end of the file; a
 * missing profile is created with that section and key. Deleting drops the
 * first section of that name: its header and every line up to the next
 * header (a line, or a 255-byte piece of a long line, that begins with
 * '['), except comment lines (first byte ';'), which stay whole. Lines are
 * judged by their first piece; a header in a later piece of a dropped line
 * stays, from that piece on, as a line of its own. A replaced key line
 * longer than 255 bytes goes whole, up to a later piece a lookup sees (one
 * that begins with '[' or holds '='), which stays as a line of its own.
 * Deleting a key drops every piece of the first section of that name that
 * lookups read as a key line for it, with the rest of its line up to a later
 * piece a lookup sees, which stays as a line of its own; the earlier pieces
 * of a long line whose later piece goes stay, followed by the next line
 * without a line end (they fill whole pieces, so it still reads as a line
 * of its own; a line end would read as a blank line). No lookup finds the
 * key there afterwards; all else stays byte for byte.
 * Names and value are written exactly as given; everything else in the
 * file comes through unchanged, with CR LF line ends, and every lookup
 * outside the changed section (and key) finds what it found before. A
 * byte order mark at the start stays first (a created profile has none);
 * the bytes from the first Ctrl-Z on are written back unchanged after the
 * new content. A set that changes no byte (the key already holds that
 * value, and the file is in the written form) leaves the file alone: same
 * bytes, same inode, same mtime, and returns 1.
 *
 * Returns 1 when the key was set or the section or key deleted, and the
 * change is on disk. Returns 0, with errno saying why, when nothing was
 * changed:
 *   EINVAL  a null section or file name, a name or value holding a Ctrl-Z byte (it would end the
 * profile's data), a file name the search can never find (its last component empty or holding '*'
 * or '?'), a profile that is a FIFO, device or socket; EISDIR  the profile is a directory; EILSEQ
 * the profile is not text: a NUL byte before its first Ctrl-Z (a program, a UTF-16 file), or an
 * execute permission bit and "#!" as its first two bytes (a script); it is left untouched; ENOENT
 * the section or key to delete does not exist (the profile is not touched at all: same bytes, same
 * file; and no permission an update would need is asked for, so this is the answer also for a
 * read-only profile or an unwritable directory), or there is no profile to delete it from; ENOMEM
 * out of memory; EWOULDBLOCK  another process held the profile's lock, or another program a record
 * write lock on it, for 30 seconds (an update waits at most that long; nothing was touched);
 *   otherwise the errno of the system call that failed: EACCES or EPERM
 *   (the profile may not be read or written, or its name meets another
 *   user's link in a world-writable sticky directory, anywhere in the
 *   path, which is never followed; or the profile's directory takes no
 *   new file and no recovery place, below, takes the recovery copy),
 *   ENOTRECOVERABLE (an interrupted in-place overwrite of the profile that
 *   this caller cannot complete: the profile is untouched), EXDEV (an
 *   in-place update whose recovery copy would be on tmpfs or ramfs),
 *   EOPNOTSUPP (an in-place update where the profile cannot carry
 *   extended attributes), ELOOP, EROFS, ENOSPC, EDQUOT, EIO, ...; among them the errno of reading
 * the profile's extended attributes, or of giving the new file its ACL or a user.* attribute
 *   (ENOSPC, EPERM, EOPNOTSUPP, EIO: the profile is untouched)
 * One failure comes after the change is in place: when syncing the
 * directory that holds the new profile fails, the result is 0 with that
 * errno, though the profile already holds its new content. On a result of 1
 * errno is unspecified.
 *
 * Guarantees: the update lands in the directory where the profile was
 * found and checked, or fails: a directory renamed or swapped meanwhile
 * cannot send it elsewhere, and the current directory plays no part. At
 * every instant, a crash included, the profile holds either its complete
 * old or its complete new content; a failure leaves its bytes unchanged
 * and no file behind. The new profile keeps the old one's owner and group,
 * exactly its access ACL (none when it has none), its user.* attributes
 * and its permission bits, and its security.* and trusted.* attributes
 * where the process may set them. A profile that is a symbolic link stays
 * one, its target receiving the new content; a profile with several hard
 * links becomes a file of its own under the name used (but in place,
 * below). A missing profile is created beside itself and never replaces a
 * profile that another process created meanwhile: that one is updated.
 * Updates of one profile from several processes follow one another (flock)
 * and none is lost; from the read to the replacement an update also waits
 * for, and keeps out, another program's POSIX write lock on the profile
 * (fcntl, lockf). An update waits at most 30 seconds for either.
 *
 * A process killed at any instant may leave, besides the profile, files
 * whose names begin ".prf" beside it (".prf.<profile name>.tmp",
 * ".prf.<profile name>.new", or a random ".prf*.tmp" where those cannot be
 * used) and the recovery copy below. Such a name is made only under the
 * profile's lock; what is found under it is removed, never written
 * through, by every later update of the profile (one that changes nothing
 * included): after any number of killed updates one update leaves nothing
 * but the profile.
 *
 * When the profile is writable but no rename can replace it (its directory
 * is not writable, or it is a single file bind-mounted into place), or the
 * new file cannot be given the profile's owner and group (a user whom an
 * ACL lets write someone else's profile), the new content is copied over
 * the profile in place: the profile keeps its inode, and with it its owner,
 * group, ACL, attributes and hard links. That copy is not atomic under a
 * crash, so the new content is first kept in a recovery copy, private to
 * the caller, beside the profile or, when its directory is not writable,
 * in the first recovery place that takes it and survives a reboot
 * ($XDG_STATE_HOME, else
 * $HOME/.local/state, then /var/tmp; never the current directory), under
 * ".prf.<profile name>.<token>.copy" (".prf.<profile name>.<inode>.<birth
 * time>.part" while it is written, where that place makes no unnamed
 * files), and the profile carries a marker, the extended attribute
 * user.prf.overwrite, until the copy is done. A full disk gives 0 with
 * ENOSPC and the profile untouched (but where the file system cannot
 * reserve room, and on a copy-on-write one, it can still stop the copy
 * half-way). Lookups wait for the overwrite (see GetPrivateProfileString).
 * After a kill, a crash or a failure half-way (result 0), lookups read the
 * profile as it is, torn, until the next update of it: every update reads
 * the marker first, completes the overwrite from the caller's own recovery
 * copy, takes the marker off a profile that is whole, or else gives 0 with
 * ENOTRECOVERABLE and leaves the profile as it is; it never builds on a
 * torn profile, and an unmarked profile is never completed from any file.
 * One update by the user who holds the copy, with the same recovery
 * places, leaves the profile whole and nothing else. The in-place update is
 * refused (0, EXDEV) where only a file system that does not survive a
 * reboot (tmpfs, ramfs) could keep the recovery copy, and (0, EOPNOTSUPP) where the
 * profile cannot carry the marker. (How the update does it is described
 * once, beside the code: os/update.h in the source.) */
PROFILES_API int16_t WritePrivateProfileString(const char* lpApplicationName, const char* lpKeyName,
                                               const char* lpString,
                                               const char* lpFileName) PROFILES_NOEXCEPT;

/* ---- Since 1.1: walks, the path of a name, readers with options, and
 * edits of several changes. Every call returns 1 (or a length) on success
 * and 0 with errno otherwise, leaves errno as the caller left it on
 * success, and never keeps state between calls but in the handles below.
 * A handle is used by one thread at a time; calls on different handles, and
 * all other calls, may run from several threads at once. */

/* The library's version as built, "1.1.0" (major.minor.patch); never null. */
PROFILES_API const char* profiles_version(void) PROFILES_NOEXCEPT;

/* The walks. Each finds and opens the profile as a lookup does and reads it
 * under the same lock: it waits for an in-place update (30 seconds at most,
 * or what profiles_read_wait chose) and never sees half of one. Names and
 * values are NUL-terminated, valid until the callback returns. A nonzero
 * return from a callback stops the walk; the result is still 1. Memory
 * stays flat whatever the profile's size (it grows with the number of
 * distinct names in one section only).
 * A callback may call any call of this library, on the same profile too.
 * An update made from it completes by rename, while the walk goes on over
 * the content it opened; one that must overwrite the profile in place
 * waits for the walk's lock as for any reader's (its wait; 0 with
 * profiles_edit_wait(e, 0)) and then fails with EWOULDBLOCK, the profile
 * untouched. Nothing deadlocks.
 * errno on 0: ENOENT no profile found (profiles_entries: or no such
 * section); EINVAL a null file, section or callback; EWOULDBLOCK an in-place
 * update kept the profile locked past the wait; ENOMEM; or why a profile
 * found could not be read, as for GetPrivateProfileString (EACCES, EISDIR,
 * EINVAL, ELOOP, EIO, ...). */

/* Calls each(ctx, name) for every section a lookup can reach, in file
 * order (the first section of each name), with the name as written. 1: the
 * profile was read (also when it holds no section). Memory: one 64 KiB
 * block, and for each distinct section name its hash and where its header
 * is (an earlier name is read again from the profile, never kept), in a
 * table at most three quarters full: 19 to 37 bytes a name, up to about 60
 * while the table grows, and at least 3 KiB. */
PROFILES_API int profiles_sections(const char* file, int (*each)(void* ctx, const char* section),
                                   void* ctx) PROFILES_NOEXCEPT;

/* Calls each(ctx, key, value) for every key a lookup in that section finds,
 * in file order (the first key line of each name, up to the next header),
 * with the value a lookup of it reads (empty where GetPrivateProfileString
 * gives its default for an empty value). 1: the section was found. */
PROFILES_API int profiles_entries(const char* file, const char* section,
                                  int (*each)(void* ctx, const char* key, const char* value),
                                  void* ctx) PROFILES_NOEXCEPT;

/* Writes the path every call uses for `file` into path[0..size)
 * (NUL-terminated) and returns its length. 0 with errno: ENOENT when no
 * profile is found (path then holds `file` as given, which an update would
 * create); ERANGE when it does not fit (path is ""); EINVAL for a null name
 * or one the search can never find; else why the search stopped at a
 * profile that cannot be used (EACCES, ELOOP, ...; path holds it), or
 * ENAMETOOLONG (path is ""). */
PROFILES_API size_t profiles_which(const char* file, char* path, size_t size) PROFILES_NOEXCEPT;

/* Calls each(ctx, line, finding) for every line that lookups read
 * otherwise than a person would, in file order: `line` counts from 1,
 * `finding` says in words what lookups read there (names in it quoted so
 * that no control byte shows raw). A nonzero return stops it. UTF-16 text
 * gives one finding of line 1. 1: read (also with no finding); 0 with errno
 * as for the walks, and EISDIR for a directory, EINVAL for a FIFO, socket
 * or terminal. */
PROFILES_API int profiles_check(const char* file,
                                int (*each)(void* ctx, unsigned long line, const char* finding),
                                void* ctx) PROFILES_NOEXCEPT;

/* A reader: the lookups and walks of one profile with options. It holds the
 * name and the options only; each call finds and reads the profile anew.
 * NULL with errno EINVAL (a null name, or one the search can never find)
 * or ENOMEM. */
typedef struct profiles_read profiles_read;
PROFILES_API profiles_read* profiles_read_open(const char* file) PROFILES_NOEXCEPT;
PROFILES_API void profiles_read_close(profiles_read* r) PROFILES_NOEXCEPT; /* NULL: nothing */
/* How long each read waits for an in-place update that is overwriting the
 * profile (default 30000 ms; 0: not at all), then EWOULDBLOCK. 1; 0 with
 * EINVAL for a null reader or a negative wait. */
PROFILES_API int profiles_read_wait(profiles_read* r, int milliseconds) PROFILES_NOEXCEPT;
/* profiles_sections; with `entry` given, each section's entries follow it
 * as profiles_entries gives them: the whole profile in one pass. */
PROFILES_API int profiles_read_sections(profiles_read* r,
                                        int (*section)(void* ctx, const char* section),
                                        int (*entry)(void* ctx, const char* key, const char* value),
                                        void* ctx) PROFILES_NOEXCEPT;
PROFILES_API int profiles_read_entries(profiles_read* r, const char* section,
                                       int (*each)(void* ctx, const char* key, const char* value),
                                       void* ctx) PROFILES_NOEXCEPT;
/* profiles_check on the reader's profile, with its wait. */
PROFILES_API int profiles_read_check(profiles_read* r,
                                     int (*each)(void* ctx, unsigned long line,
                                                 const char* finding),
                                     void* ctx) PROFILES_NOEXCEPT;
/* 1 when the section is there, or with a key, a key line of it in the
 * section (an empty value counts); 0 with ENOENT when not (or no profile),
 * else errno as for the walks. */
PROFILES_API int profiles_read_exists(profiles_read* r, const char* section,
                                      const char* key) PROFILES_NOEXCEPT;
/* GetPrivateProfileString on the reader's profile, with its wait. */
PROFILES_API int16_t profiles_read_string(profiles_read* r, const char* section, const char* key,
                                          const char* def, char* buf,
                                          int16_t size) PROFILES_NOEXCEPT;
/* 1 with *value the key's value converted as GetPrivateProfileInt converts
 * it; 0 with ENOENT when nothing is found (a missing profile, section or
 * key, or an empty value), else errno as for GetPrivateProfileString. */
PROFILES_API int profiles_read_int(profiles_read* r, const char* section, const char* key,
                                   unsigned* value) PROFILES_NOEXCEPT;

/* Several changes, in order, as the single calls would make them, in one
 * replacement under one lock, or none: the update's guarantees (above)
 * hold for the whole. The edit copies every string it is given. */
typedef struct profiles_edit profiles_edit;
/* NULL with errno: EINVAL (a null name, or one the search can never find),
 * ENOMEM. */
PROFILES_API profiles_edit* profiles_edit_open(const char* file) PROFILES_NOEXCEPT;
/* The changes. 1 when taken; 0 with EINVAL when it could never be written
 * as asked: a null argument, CR, LF or Ctrl-Z in a name or value, '=' or a
 * leading '[' or ';' in a key, ']' in a section, a line that with its line
 * end passes 255 bytes; 0 with ENOMEM. The edit stays usable either way. A
 * delete of a missing key or section is no change. */
PROFILES_API int profiles_edit_set(profiles_edit* e, const char* section, const char* key,
                                   const char* value) PROFILES_NOEXCEPT;
PROFILES_API int profiles_edit_delete_key(profiles_edit* e, const char* section,
                                          const char* key) PROFILES_NOEXCEPT;
PROFILES_API int profiles_edit_delete_section(profiles_edit* e,
                                              const char* section) PROFILES_NOEXCEPT;
/* Deletes every section of the name, one after another as long as a
 * lookup finds one, judged under the commit's lock (a section that another
 * process added before it goes too). Refused as profiles_edit_delete_section. */
PROFILES_API int profiles_edit_delete_sections(profiles_edit* e,
                                               const char* section) PROFILES_NOEXCEPT;
/* Sets every key line of the profile fragment read from descriptor `fd`
 * (the caller's, read from its start, not closed), section by section, in
 * order. Every line must mean one thing: a header with its ']', a key line
 * in a section, a comment or a blank line; no section and no key of a
 * section twice; no NUL byte, no line of 255 bytes or more, no CR byte
 * that ends no line, no byte after a Ctrl-Z, no UTF-16 text (line 1); every
 * set one profiles_edit_set takes. 1 when every set is taken; 0 with EINVAL and
 * *line (when not null) the refused line, counted from 1, none taken; 0
 * with the read's errno or ENOMEM. */
PROFILES_API int profiles_edit_merge(profiles_edit* e, int fd,
                                     unsigned long* line) PROFILES_NOEXCEPT;
/* Calls each(ctx, section, key, value) for every change taken, in order:
 * a null key is a delete of the section (of every one of the name when so
 * taken), a null value a delete of the key. A nonzero return stops it. 1;
 * 0 with EINVAL for a null edit or callback. */
PROFILES_API int profiles_edit_each(const profiles_edit* e,
                                    int (*each)(void* ctx, const char* section, const char* key,
                                                const char* value),
                                    void* ctx) PROFILES_NOEXCEPT;
/* Why the last change or fragment refused with EINVAL could never be
 * written, in words ("" when it was a null argument); never null. */
PROFILES_API const char* profiles_edit_why(const profiles_edit* e) PROFILES_NOEXCEPT;
/* Before the commit: how long it waits for another's lock (default 30000
 * ms; 0: not at all), the permission bits (0 to 0777) of a profile it
 * creates, and a key that must be there, judged under the lock. 1; 0 with
 * EINVAL for what is out of range or refused as by the changes, ENOMEM. */
PROFILES_API int profiles_edit_wait(profiles_edit* e, int milliseconds) PROFILES_NOEXCEPT;
PROFILES_API int profiles_edit_mode(profiles_edit* e, unsigned mode) PROFILES_NOEXCEPT;
PROFILES_API int profiles_edit_require_key(profiles_edit* e, const char* section,
                                           const char* key) PROFILES_NOEXCEPT;
/* 1: every change is on disk, or the profile already held them all
 * (*changed, when not null, says which: a profile that changes not at all
 * keeps its bytes, inode and times). 0 with errno: nothing changed; errno
 * as for WritePrivateProfileString, and EINVAL for an edit that holds no
 * change, ENOENT for a required key that is not there. As there, a failed
 * sync of the directory gives 0 after the change is in place (*changed is
 * then 1). The edit may be committed again. */
PROFILES_API int profiles_edit_commit(profiles_edit* e, int* changed) PROFILES_NOEXCEPT;
/* The profile as the commit would leave it, handed to each(ctx, data, n)
 * in order (a nonzero return stops it: 0 with ECANCELED), touching nothing:
 * no lock but a reader's, no file made, nothing changed, no time but the
 * access time a lookup sets too. *changed as for the commit; the same
 * results and errno the commit would give before it writes. */
PROFILES_API int profiles_edit_dry_run(profiles_edit* e,
                                       int (*each)(void* ctx, const char* data, size_t n),
                                       void* ctx, int* changed) PROFILES_NOEXCEPT;
/* An edit never committed changes nothing. NULL: nothing. */
PROFILES_API void profiles_edit_close(profiles_edit* e) PROFILES_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PROFILES_PROFILES_H_ */
