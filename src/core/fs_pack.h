// fs_pack.h - pack files: PAK and ZIP archives read into sorted pack records,
// and directories used as packs.
#pragma once
#include <cstdint>

// The ZIP local header, read when an entry is first opened.
constexpr std::uint32_t ZIP_LOCAL_HEADER_SIGNATURE = 0x04034B50;   // P, K, 3, 4
constexpr int ZIP_LOCAL_HEADER_SIZE = 30;
constexpr int ZIP_LOCAL_HEADER_NAMELEN_OFFSET = 26;                 // then the extra length, 16 bits each

// fspackentry_t flags.
constexpr int PACKFILE_FLAG_TRUEOFFS = 1;  // offset already points at the data
constexpr int PACKFILE_FLAG_DEFLATED = 2;  // ZIP method other than stored
constexpr int PACKFILE_FLAG_SYMLINK = 4;   // the data is the target path

constexpr int PAK_MAX_FILES = 65536;

// One file inside a pack.
struct fspackentry_t {
    char name[128] = {};                   // '/'-separated path inside the pack
    int flags = 0;                         // PACKFILE_FLAG_*
    std::int64_t offset = 0;               // ZIP: the local header until first opened, then the data
    std::int64_t packsize = 0;             // bytes stored in the pack
    std::int64_t realsize = 0;             // bytes of the file; 0 may mark a deletion
};

// An opened pack. A virtual pack (a directory) has no descriptor and no entries.
struct fspack_t {
    char filename[1024] = {};              // full path
    char shortname[128] = {};              // path relative to its game directory
    int fd = -1;
    int ignorecase = 0;                    // names compare without case (every PAK and ZIP pack)
    int numfiles = 0;                      // -1 for a virtual pack
    int vpack = 0;                         // a directory used as a pack
    fspackentry_t *files = nullptr;        // sorted by name with the pack's comparison
};

// Reads a PAK file from an open descriptor into a new pack of "file
// management". Null on failure, the descriptor then closed.
fspack_t *FS_LoadPAK(const char *packfile, int fd);
// Reads a ZIP archive (possibly appended to another file) from an open
// descriptor into a new pack of "file management". Null on failure, the
// descriptor then closed; silent hides the messages of a file that is no ZIP.
fspack_t *FS_LoadPK3(const char *packfile, int fd, bool silent);
// Closes the pack's file and frees its entries and the record.
void FS_FreePack(fspack_t *pack);
// Whether the pack lies under its game directory's "dlcache/", where
// downloads put what servers ask for.
bool FS_PackIsDownload(const fspack_t *pack);
// The index of an entry named name (the pack's comparison), or -1.
int FS_FindPackEntry(const fspack_t *pack, const char *name);

// Opens a pack by extension ("pak", "pk3", "obb", "pk3dir", without case) and
// links it into the search path, after the plain directories at its head with
// keep_plain_dirs_first, else at the head. True on success and when the path
// is already loaded; *already_loaded (when given) tells which.
bool FS_AddPackFullPath(const char *pakfile, const char *shortname, bool *already_loaded, bool keep_plain_dirs_first);
// The same for a name found in a plain directory of the search path.
bool FS_AddPack(const char *pakfile, bool *already_loaded, bool keep_plain_dirs_first);
