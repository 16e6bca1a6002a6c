// fs_pack.cpp - pack readers: PAK directories and ZIP central directories read
// from untrusted files into sorted pack records.
#include "core/fs_pack.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <span>
#include <string>
#include <utility>

#include "core/common_text.h"
#include "core/console.h"
#include "core/fs.h"
#include "core/fs_path.h"
#include "core/zone.h"

namespace {

constexpr int PAK_HEADER_SIZE = 12;        // "PACK", directory offset, directory length
constexpr int PAK_ENTRY_SIZE = 64;         // name, data offset, data length
constexpr int PAK_NAME_SIZE = 56;
static_assert(PAK_ENTRY_SIZE == PAK_NAME_SIZE + 2 * 4);
static_assert(PAK_NAME_SIZE <= sizeof(fspackentry_t::name));

constexpr std::uint32_t ZIP_END_SIGNATURE = 0x06054B50;    // P, K, 5, 6
constexpr std::uint32_t ZIP_CDIR_SIGNATURE = 0x02014B50;   // P, K, 1, 2
constexpr int ZIP_END_RECORD_SIZE = 22;
constexpr int ZIP_MAX_COMMENT = 65535;
constexpr int ZIP_CDIR_ENTRY_SIZE = 46;
constexpr std::size_t ZIP_MAX_NAME = 159;
constexpr std::uint16_t ZIP_METHOD_STORED = 0;
constexpr std::uint16_t ZIP_METHOD_DEFLATED = 8;
constexpr std::uint16_t ZIP_FLAGS_SKIPPED = 0x21;         // encrypted (bit 0), bit 5
constexpr std::uint8_t ZIP_DOS_SKIPPED = 0x18;            // directory 0x10, volume label 0x08
constexpr std::uint32_t ZIP_UNIX_SYMLINK = 0xA000;        // both bits set in the Unix mode

// Little-endian reads from bytes we do not trust. A short read sets bad and
// gives 0; the caller checks bad once per record.
struct lereader_t {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;                   // never past bytes.size()
    bool bad = false;
};

std::size_t LE_Remaining(const lereader_t &r)
{
    return r.bytes.size() - r.pos;
}

// The next n bytes, or an empty span (and bad) when fewer remain.
std::span<const std::uint8_t> LE_ReadBytes(lereader_t &r, std::size_t n)
{
    if (n > LE_Remaining(r)) {
        r.bad = true;
        r.pos = r.bytes.size();
        return {};
    }
    const std::span<const std::uint8_t> out = r.bytes.subspan(r.pos, n);
    r.pos += n;
    return out;
}

std::uint16_t LE_ReadU16(lereader_t &r)
{
    const std::span<const std::uint8_t> p = LE_ReadBytes(r, 2);
    return p.empty() ? 0 : std::uint16_t(p[0] | p[1] << 8);
}

std::uint32_t LE_ReadU32(lereader_t &r)
{
    const std::span<const std::uint8_t> p = LE_ReadBytes(r, 4);
    return p.empty() ? 0 : p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

// An array of "Temporary Memory", freed when it goes out of scope.
template <typename T> class fstemparray_t {
public:
    explicit fstemparray_t(std::size_t count)
        : data(static_cast<T *>(Mem_Alloc(temp_pool, nullptr, count * sizeof(T)))), count(count)
    {
    }
    ~fstemparray_t()
    {
        if (data)
            Mem_Free(data);
    }
    fstemparray_t(const fstemparray_t &) = delete;
    fstemparray_t &operator=(const fstemparray_t &) = delete;
    std::span<T> span() const { return {data, count}; }

private:
    T *data;
    std::size_t count;
};

// A descriptor closed on every early return; released when a pack keeps it.
class fsdescriptor_t {
public:
    explicit fsdescriptor_t(int fd) : fd(fd) {}
    ~fsdescriptor_t()
    {
        if (fd >= 0)
            close(fd);
    }
    fsdescriptor_t(const fsdescriptor_t &) = delete;
    fsdescriptor_t &operator=(const fsdescriptor_t &) = delete;
    int release() { return std::exchange(fd, -1); }

private:
    int fd;
};

// What the end-of-central-directory record says, and where it lies.
struct zipend_t {
    std::int64_t position = 0;             // of the record in the file
    std::uint16_t disk = 0;
    std::uint16_t cdir_disk = 0;
    std::uint16_t numentries = 0;          // total entries
    std::uint32_t cdir_size = 0;
    std::uint32_t cdir_offset = 0;         // as stored, before any prepended bytes
};

} // namespace

// Fills out from offset; false on a failed or short read.
static bool FS_PackReadAt(int fd, std::int64_t offset, std::span<std::uint8_t> out)
{
    while (!out.empty()) {
        const ssize_t got = pread(fd, out.data(), out.size(), off_t(offset));
        if (got <= 0)
            return false;
        out = out.subspan(std::size_t(got));
        offset += got;
    }
    return true;
}

// The file's length, or -1 when the system cannot tell.
static std::int64_t FS_PackFileSize(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 ? std::int64_t(info.st_size) : -1;
}

// A pack record with room for capacity entries and no descriptor yet.
static fspack_t *FS_NewPack(const char *packfile, int capacity)
{
    auto *pack = static_cast<fspack_t *>(Mem_Alloc(fs_mempool, nullptr, sizeof(fspack_t)));
    *pack = {.ignorecase = 1};
    Str_SNPrintf(pack->filename, sizeof(pack->filename), "%s", packfile);
    if (capacity > 0)
        pack->files = static_cast<fspackentry_t *>(
            Mem_Alloc(fs_mempool, nullptr, std::size_t(capacity) * sizeof(fspackentry_t)));
    return pack;
}

void FS_FreePack(fspack_t *pack)
{
    if (pack->fd >= 0)
        close(pack->fd);
    if (pack->files)
        Mem_Free(pack->files);
    Mem_Free(pack);
}

bool FS_PackIsDownload(const fspack_t *pack)
{
    constexpr char dlcache[] = "dlcache/";
    return !strncasecmp(pack->shortname, dlcache, sizeof dlcache - 1);
}

static int FS_ComparePackNames(const fspack_t *pack, const char *a, const char *b)
{
    return pack->ignorecase ? strcasecmp(a, b) : std::strcmp(a, b);
}

// Sorts the entries, read in directory order, by name. Equal names keep their
// directory order, and each one after the first is reported in that order, as
// inserting them one by one would; sorting once avoids that quadratic cost on
// large unsorted directories.
static void FS_SortPackFiles(fspack_t *pack)
{
    const std::size_t n = std::size_t(pack->numfiles);
    if (n < 2)
        return;
    fspackentry_t *const files = pack->files;
    const fstemparray_t<int> orderarray(n);
    const std::span<int> order = orderarray.span();
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const int c = FS_ComparePackNames(pack, files[a].name, files[b].name);
        return c ? c < 0 : a < b;
    });

    const fstemparray_t<bool> duplicatearray(n);
    const std::span<bool> duplicate = duplicatearray.span();
    for (std::size_t k = 1; k < n; ++k)
        if (!FS_ComparePackNames(pack, files[order[k - 1]].name, files[order[k]].name))
            duplicate[std::size_t(order[k])] = true;
    for (std::size_t i = 0; i < n; ++i)
        if (duplicate[i])
            Con_Printf("Package %s contains the file %s several times\n", pack->filename, files[i].name);

    const fstemparray_t<fspackentry_t> sortedarray(n);
    const std::span<fspackentry_t> sorted = sortedarray.span();
    for (std::size_t k = 0; k < n; ++k)
        sorted[k] = files[order[k]];
    std::copy(sorted.begin(), sorted.end(), files);
}

int FS_FindPackEntry(const fspack_t *pack, const char *name)
{
    int left = 0;
    int right = pack->numfiles - 1;
    while (left <= right) {
        const int middle = left + (right - left) / 2;
        const int c = FS_ComparePackNames(pack, name, pack->files[middle].name);
        if (!c)
            return middle;
        if (c < 0)
            right = middle - 1;
        else
            left = middle + 1;
    }
    return -1;
}

fspack_t *FS_LoadPAK(const char *packfile, int fd)
{
    fsdescriptor_t descriptor(fd);
    std::uint8_t header[PAK_HEADER_SIZE];
    if (!FS_PackReadAt(fd, 0, header) || std::memcmp(header, "PACK", 4)) {
        Con_Printf("%s is not a packfile\n", packfile);
        return nullptr;
    }
    lereader_t headerreader{.bytes = header, .pos = 4};
    const auto dirofs = std::int32_t(LE_ReadU32(headerreader));
    const auto dirlen = std::int32_t(LE_ReadU32(headerreader));
    if (dirlen % PAK_ENTRY_SIZE) {
        Con_Printf("%s has an invalid directory size\n", packfile);
        return nullptr;
    }
    const int numfiles = dirlen / PAK_ENTRY_SIZE;
    if (numfiles < 0 || numfiles > PAK_MAX_FILES) {
        Con_Printf("%s has %i files\n", packfile, numfiles);
        return nullptr;
    }
    // The directory must lie inside the file before room for it is allocated.
    const bool fits = dirofs >= 0 && dirlen <= FS_PackFileSize(fd) - dirofs;
    const fstemparray_t<std::uint8_t> directory{fits ? std::size_t(dirlen) : 0};
    if (!fits || !FS_PackReadAt(fd, dirofs, directory.span())) {
        Con_Printf("%s is an incomplete PAK, not loading\n", packfile);
        return nullptr;
    }

    fspack_t *pack = FS_NewPack(packfile, numfiles);
    lereader_t r{.bytes = directory.span()};
    for (int i = 0; i < numfiles; ++i) {
        fspackentry_t &entry = pack->files[i];
        std::memcpy(entry.name, LE_ReadBytes(r, PAK_NAME_SIZE).data(), PAK_NAME_SIZE);
        entry.name[PAK_NAME_SIZE - 1] = 0;
        entry.flags = PACKFILE_FLAG_TRUEOFFS;
        entry.offset = std::int32_t(LE_ReadU32(r));
        entry.packsize = entry.realsize = std::int32_t(LE_ReadU32(r));
    }
    pack->numfiles = numfiles;
    FS_SortPackFiles(pack);
    pack->fd = descriptor.release();
    Con_DevPrintf("Added packfile %s (%i files)\n", packfile, numfiles);
    return pack;
}

// Finds the end record in the last 22 + 65,535 bytes, from the last place it
// can start backwards.
static bool FS_ZipFindEnd(int fd, zipend_t *end)
{
    const std::int64_t filesize = FS_PackFileSize(fd);
    if (filesize < ZIP_END_RECORD_SIZE)
        return false;
    const std::size_t blocksize = std::size_t(std::min<std::int64_t>(filesize, ZIP_END_RECORD_SIZE + ZIP_MAX_COMMENT));
    const std::int64_t blockstart = filesize - std::int64_t(blocksize);
    const fstemparray_t<std::uint8_t> block(blocksize);
    if (!FS_PackReadAt(fd, blockstart, block.span()))
        return false;
    for (std::size_t p = blocksize - ZIP_END_RECORD_SIZE;; --p) {
        lereader_t r{.bytes = block.span().subspan(p, ZIP_END_RECORD_SIZE)};
        if (LE_ReadU32(r) == ZIP_END_SIGNATURE) {
            end->position = blockstart + std::int64_t(p);
            end->disk = LE_ReadU16(r);
            end->cdir_disk = LE_ReadU16(r);
            LE_ReadU16(r);                 // entries on this disk
            end->numentries = LE_ReadU16(r);
            end->cdir_size = LE_ReadU32(r);
            end->cdir_offset = LE_ReadU32(r);
            return true;
        }
        if (p == 0)
            return false;
    }
}

// Reads one central directory entry at r into the pack (unless it is
// skipped), its compression method into methods at the same index, and moves
// r to the next. False when the entry is malformed.
static bool FS_ZipReadEntry(fspack_t *pack, lereader_t &r, std::int64_t prepended, std::span<std::uint16_t> methods)
{
    lereader_t e = r;
    const std::uint32_t signature = LE_ReadU32(e);
    const std::uint16_t versionmadeby = LE_ReadU16(e);
    LE_ReadU16(e);                         // version needed
    const std::uint16_t gpflags = LE_ReadU16(e);
    const std::uint16_t method = LE_ReadU16(e);
    LE_ReadU32(e);                         // time and date
    LE_ReadU32(e);                         // CRC
    const std::uint32_t packsize = LE_ReadU32(e);
    const std::uint32_t realsize = LE_ReadU32(e);
    const std::size_t namelen = LE_ReadU16(e);
    const std::size_t extralen = LE_ReadU16(e);
    const std::size_t commentlen = LE_ReadU16(e);
    LE_ReadU32(e);                         // first disk, internal attributes
    const std::uint32_t attributes = LE_ReadU32(e);
    const std::uint32_t localoffset = LE_ReadU32(e);
    if (e.bad || signature != ZIP_CDIR_SIGNATURE)
        return false;

    // A name that does not fit cannot be looked at: it is malformed unless the
    // entry is skipped for its flags.
    const bool namefits = namelen <= LE_Remaining(e);
    const std::span<const std::uint8_t> name = e.bytes.subspan(e.pos, namefits ? namelen : 0);
    const bool skipped = (gpflags & ZIP_FLAGS_SKIPPED) || (attributes & ZIP_DOS_SKIPPED) ||
                         (!name.empty() && name.back() == '/');
    if (!skipped && (namelen > ZIP_MAX_NAME || !namefits))
        return false;
    LE_ReadBytes(r, ZIP_CDIR_ENTRY_SIZE + namelen + extralen + commentlen);
    if (skipped)
        return true;
    methods[std::size_t(pack->numfiles)] = method;
    fspackentry_t &entry = pack->files[pack->numfiles++];
    const std::size_t kept = std::min(namelen, sizeof(entry.name) - 1);
    std::memcpy(entry.name, name.data(), kept);
    entry.flags = method == ZIP_METHOD_DEFLATED ? PACKFILE_FLAG_DEFLATED : 0;
    entry.offset = std::int64_t(localoffset) + prepended;
    entry.packsize = packsize;
    entry.realsize = realsize;
    const unsigned host = versionmadeby >> 8;
    const std::uint32_t unixmode = attributes >> 16;
    if ((host == 2 || host == 3 || host == 16) && (unixmode & ZIP_UNIX_SYMLINK) == ZIP_UNIX_SYMLINK)
        entry.flags |= PACKFILE_FLAG_SYMLINK;
    return true;
}

// Only stored and deflated data can be read: an entry of another method is
// left out, not the pack. Reported once the directory is known to be valid.
static void FS_ZipDropUnreadable(fspack_t *pack, std::span<const std::uint16_t> methods)
{
    int kept = 0;
    for (int i = 0; i < pack->numfiles; ++i) {
        const std::uint16_t method = methods[std::size_t(i)];
        if (method == ZIP_METHOD_STORED || method == ZIP_METHOD_DEFLATED)
            pack->files[kept++] = pack->files[i];
        else
            Con_Printf("Package %s contains the file %s in the unsupported compression method %u, left out\n",
                       pack->filename, pack->files[i].name, unsigned(method));
    }
    pack->numfiles = kept;
}

fspack_t *FS_LoadPK3(const char *packfile, int fd, bool silent)
{
    fsdescriptor_t descriptor(fd);
    zipend_t end;
    if (!FS_ZipFindEnd(fd, &end) || end.cdir_size > end.position) {
        if (!silent)
            Con_Printf("%s is not a PK3 file\n", packfile);
        return nullptr;
    }
    if (end.disk || end.cdir_disk) {
        Con_Printf("%s is a multi-volume ZIP archive\n", packfile);
        return nullptr;
    }
    // The archive may be appended to another file: the directory's real place
    // tells how far every stored offset is shifted.
    const std::int64_t cdir_position = end.position - end.cdir_size;
    const std::int64_t prepended = cdir_position - end.cdir_offset;
    // Every entry takes at least its fixed part of the directory: a count that
    // cannot fit is refused before room for it is allocated.
    if (std::size_t(end.numentries) * ZIP_CDIR_ENTRY_SIZE > end.cdir_size) {
        Con_Printf("%s is not a valid PK3 file\n", packfile);
        return nullptr;
    }

    fspack_t *pack = FS_NewPack(packfile, end.numentries);
    const fstemparray_t<std::uint8_t> directory(end.cdir_size);
    bool valid = FS_PackReadAt(fd, cdir_position, directory.span());
    const fstemparray_t<std::uint16_t> methods(end.numentries);
    lereader_t r{.bytes = directory.span()};
    for (int i = 0; valid && i < end.numentries; ++i)
        valid = FS_ZipReadEntry(pack, r, prepended, methods.span());
    if (!valid) {
        Con_Printf("%s is not a valid PK3 file\n", packfile);
        FS_FreePack(pack);
        return nullptr;
    }
    FS_ZipDropUnreadable(pack, methods.span());
    FS_SortPackFiles(pack);
    pack->fd = descriptor.release();
    Con_DevPrintf("Added packfile %s (%i files)\n", packfile, pack->numfiles);
    return pack;
}

static bool FS_HasSuffix(const char *path, const char *suffix)
{
    const std::size_t pathlen = std::strlen(path);
    const std::size_t suffixlen = std::strlen(suffix);
    return pathlen >= suffixlen && !strcasecmp(path + pathlen - suffixlen, suffix);
}

// A ".pk3dir" ending becomes ".pk3", so that listings add "dir" back.
static void FS_CutPK3Dir(char *path)
{
    if (FS_HasSuffix(path, ".pk3dir"))
        path[std::strlen(path) - 3] = 0;
}

static fspack_t *FS_NewVirtualPack(const char *packdir)
{
    fspack_t *pack = FS_NewPack(packdir, 0);
    pack->ignorecase = 0;
    pack->numfiles = -1;
    pack->vpack = 1;
    Con_DevPrintf("Added packfile %s (virtual pack)\n", packdir);
    return pack;
}

// The pack of a path by its extension, or null (reported).
static fspack_t *FS_OpenPack(const char *pakfile)
{
    fspack_t *pack = nullptr;
    const bool pak = FS_HasSuffix(pakfile, ".pak");
    if (FS_HasSuffix(pakfile, ".pk3dir")) {
        pack = FS_NewVirtualPack(pakfile);
    } else if (pak || FS_HasSuffix(pakfile, ".pk3") || FS_HasSuffix(pakfile, ".obb")) {
        const int fd = FS_SysOpen(pakfile, "rb", false);
        if (fd >= 0)
            pack = pak ? FS_LoadPAK(pakfile, fd) : FS_LoadPK3(pakfile, fd, false);
    } else {
        Con_Printf("\"%s\" does not have a pack extension\n", pakfile);
    }
    if (!pack)
        Con_Printf("unable to load pak \"%s\"\n", pakfile);
    return pack;
}

// The path the search path entry's pack was opened from. A virtual pack's
// own filename has lost its "dir", so its entry's path gives it.
static std::string FS_PackSourcePath(const fssearchpath_t *search)
{
    if (!search->pack->vpack)
        return search->pack->filename;
    const std::string dir = search->filename;
    return dir.substr(0, dir.size() - 1);
}

bool FS_AddPackFullPath(const char *pakfile, const char *shortname, bool *already_loaded, bool keep_plain_dirs_first)
{
    if (already_loaded)
        *already_loaded = false;
    for (const fssearchpath_t *search = fs_searchpaths; search; search = search->next) {
        if (!search->pack)
            continue;
        const std::string loaded = FS_PackSourcePath(search);
        if (strcasecmp(loaded.c_str(), pakfile))
            continue;
        // Paths compare without case, so of two packs named alike one is never searched.
        if (loaded != pakfile)
            Con_Printf("Pack %s left out: its name differs only in case from %s\n", pakfile, loaded.c_str());
        if (already_loaded)
            *already_loaded = true;
        return true;
    }
    fspack_t *pack = FS_OpenPack(pakfile);
    if (!pack)
        return false;
    Str_SNPrintf(pack->shortname, sizeof(pack->shortname), "%s", shortname);

    fssearchpath_t **link = &fs_searchpaths;
    while (keep_plain_dirs_first && *link && !(*link)->pack)
        link = &(*link)->next;
    auto *search = static_cast<fssearchpath_t *>(Mem_Alloc(fs_mempool, nullptr, sizeof(fssearchpath_t)));
    *search = {.pack = pack, .next = *link};
    *link = search;
    if (pack->vpack) {
        Str_SNPrintf(search->filename, sizeof(search->filename), "%s/", pakfile);
        FS_CutPK3Dir(pack->shortname);
        FS_CutPK3Dir(pack->filename);
    }
    return true;
}

bool FS_AddPack(const char *pakfile, bool *already_loaded, bool keep_plain_dirs_first)
{
    int index;
    const fssearchpath_t *search = FS_FindFile(pakfile, &index, true);
    if (!search || search->pack) {
        Con_Printf("could not find pak \"%s\"\n", pakfile);
        return false;
    }
    const std::string fullpath = std::string(search->filename) + pakfile;
    return FS_AddPackFullPath(fullpath.c_str(), pakfile, already_loaded, keep_plain_dirs_first);
}
