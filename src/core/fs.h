// fs.h - the file API: files of the system, of packs and of memory; safe
// names; real files under the write directory; whole-file helpers.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <span>

struct mempool_t;
struct fspack_t;
struct fsfile_t;                           // opaque: only fs.cpp looks inside

constexpr std::uint32_t FILE_FLAG_PACKED = 1;      // data inside a pack, at its offset
constexpr std::uint32_t FILE_FLAG_DEFLATED = 2;    // raw-deflate data
constexpr std::uint32_t FILE_FLAG_DATA = 4;        // a block of memory
constexpr std::uint32_t FILE_FLAG_REMOVE = 8;      // deleted when closed

constexpr std::size_t FILE_BUFF_SIZE = 2048;       // read buffer of a file

extern char fs_writedir[1024];             // every real file lives under it
extern mempool_t *fs_mempool;              // "file management": handles and file names

// 0 safe; 1 not portable ('\', ':', "//"); 2 unsafe (empty, leading '/', "..",
// "./", "/.", or with isgamedir a trailing '/').
int FS_CheckNastyPath(const char *path, bool isgamedir);

// Operating-system paths. Modes: 'r', 'w' or 'a' first, then '+' (read and
// write), 'b' (ignored), 'l' (lock the whole file without waiting). With
// -readonly every mode that writes fails.
int FS_SysOpen(const char *path, const char *mode, bool nonblocking);      // descriptor or -1
fsfile_t *FS_SysOpenFile(const char *path, const char *mode, bool nonblocking);
bool FS_SysFileExists(const char *path);
// Creates every directory named before a '/' or '\' of the path.
void FS_CreatePath(const char *path);

// A file under fs_writedir; writing modes create the directories along the path.
fsfile_t *FS_OpenRealFile(const char *path, const char *mode, bool quiet);
// A file for reading, found along the search path (pack symlinks followed).
fsfile_t *FS_OpenVirtualFile(const char *path, bool quiet);
// The same, also giving the name the file was found under at the end of its
// pack symlinks (found left as it is when the name was refused as nasty).
fsfile_t *FS_OpenVirtualFileFound(const char *path, bool quiet, std::span<char> found);
// Entry index of the pack; its local header is read at the first opening.
fsfile_t *FS_OpenPackedFile(fspack_t *pack, int index);
// A read-only file over a block that stays the caller's.
fsfile_t *FS_FileFromData(const unsigned char *data, std::size_t length);
// 0, or -1 when the descriptor would not close (the handle is kept).
int FS_Close(fsfile_t *file);
void FS_RemoveOnClose(fsfile_t *file);

// Bytes delivered, 0 at the end.
std::int64_t FS_Read(fsfile_t *file, std::span<std::byte> out);
int FS_Getc(fsfile_t *file);               // 0 to 255, -1 at the end
int FS_UnGetc(fsfile_t *file, unsigned char c);    // c, or -1 when a byte is already pushed back
// whence 0 from the start, 1 from the current position, 2 from the end. 0 or -1.
int FS_Seek(fsfile_t *file, std::int64_t offset, int whence);
std::int64_t FS_Tell(const fsfile_t *file);
std::int64_t FS_FileSize(const fsfile_t *file);
void FS_Purge(fsfile_t *file);             // drops the buffered bytes and the pushed-back byte

// Bytes written.
std::int64_t FS_Write(fsfile_t *file, std::span<const std::byte> data);
std::int64_t FS_Print(fsfile_t *file, const char *text);
[[gnu::format(printf, 2, 3)]] int FS_Printf(fsfile_t *file, const char *fmt, ...);
[[gnu::format(printf, 2, 0)]] int FS_VPrintf(fsfile_t *file, const char *fmt, va_list args);
// Waits until the disk holds what was written to a real file; false when it does not say so.
bool FS_Sync(fsfile_t *file);

// Whole files. The loaders give a new block of the pool holding the file and
// one 0 byte after it (null on failure); *filesizepointer (may be null) gets
// the file's length. FS_LoadFile closes the file it is given.
unsigned char *FS_LoadFile(fsfile_t *file, const char *name, mempool_t *pool, bool quiet,
                           std::int64_t *filesizepointer);
unsigned char *FS_LoadVirtualFile(const char *name, mempool_t *pool, bool quiet, std::int64_t *filesizepointer);
// The same, passing over the packs under "dlcache/" (symbolic links too): for
// the programs of our own game, which a server's downloads must not supply.
unsigned char *FS_LoadVirtualFileOutsideDownloads(const char *name, mempool_t *pool, bool quiet,
                                                  std::int64_t *filesizepointer);
unsigned char *FS_SysLoadFile(const char *path, mempool_t *pool, bool quiet, std::int64_t *filesizepointer);
// Writes the file under fs_writedir; false when it cannot be opened or not
// every byte went out.
bool FS_WriteFile(const char *name, std::span<const std::byte> data);
bool FS_WriteFileBlocks(const char *name, std::span<const std::span<const std::byte>> blocks);
// CRC-16 of a file of the search path; -1 and a size of 0 when it does not load.
int FS_CRCFile(const char *name, std::size_t *filesizepointer);

// Raw deflate in memory: a new block of the pool, *outsize its length; null
// (and *outsize 0) on failure. A negative level is zlib's default.
unsigned char *FS_Deflate(std::span<const unsigned char> data, std::size_t *outsize, int level, mempool_t *pool);
// Inflation fails once the output would pass limit bytes.
unsigned char *FS_Inflate(std::span<const unsigned char> data, std::size_t *outsize, mempool_t *pool,
                          std::size_t limit = SIZE_MAX);
constexpr bool FS_HasDeflate() { return true; }

// Names. The extension is what follows the last '.' after the last '/', '\' or ':'.
const char *FS_FileExtension(const char *path);    // "" when there is none
const char *FS_FileWithoutPath(const char *path);
void FS_StripExtension(const char *path, char *out, std::size_t outsize);
// A map's path without extension, and that without a leading "maps/".
void FS_MapNames(const char *path, char *noextension, std::size_t noextensionsize, char *basename,
                 std::size_t basenamesize);
// Appends extension unless the file name after the last '/' has a '.'.
void FS_DefaultExtension(char *path, const char *extension, std::size_t pathsize);
// 0 none, 1 file, 2 directory.
int FS_FileType(const char *name);
int FS_SysFileType(const char *path);
