// Files and directories of the base library. Returned strings are malloc'ed; the caller
// frees them.
//
// No state of their own: callable from any thread. Two threads rotating the same file at
// once would race on its names; the log facility rotates under its lock.
#ifndef BASE_FILE_UTIL_H_
#define BASE_FILE_UTIL_H_

// The per-user private directory "/tmp/kelvora-<login name>" (login name of the
// effective user): created with mode 0700 when missing; refused with null and errno set
// (ELOOP for a symbolic link, ENOTDIR, EPERM for another owner, EACCES for group or other
// write access, EINVAL for a login name that is empty, "." or "..", or contains "/").
// The caller logs the refusal; this layer sits below the log facility.
// When the environment variable "KELVORA_SAFE_TMPDIR_ROOT" is set and not empty, the
// directory is "<its value>/kelvora-<login name>" instead (for tests, so that refusals can
// be exercised without touching the real /tmp). `use_config` is accepted and ignored.
char* File_GetSafeTmpDir(bool use_config);

// Creates every missing directory of `path` (mode 0700). True when the path is a
// directory afterwards.
bool File_CreateDirectoryHierarchy(const char* path);

// Splits a path into its directory part (without the trailing "/", "" when none, "/"
// for a file in the root directory) and its last component. Either output may be null.
void File_GetPathName(const char* path, char** dir, char** base);
// dir + "/" + base (no doubled "/").
char* File_PathJoin(const char* dir, const char* base);

// Moves `path` aside as path.1 (path.1 to path.2 and so on), keeping at most keep_old
// older copies and deleting the oldest. With fast rotation the file is renamed once to a
// unique name instead (path + "." + a 16-digit microsecond time stamp) and the oldest
// such copies beyond keep_old are deleted. With keep_old <= 0 no copy is kept: the file
// is removed. True on success (errno set otherwise).
bool File_Rotate(const char* path, int keep_old, bool fast_rotation);

bool File_Exists(const char* path);
bool File_IsSymLink(const char* path);

#endif  // BASE_FILE_UTIL_H_
