// fs.cpp - the file API: operating-system files, pack entries (stored or
// deflated) and memory blocks behind one handle, and whole-file helpers.
#include "core/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <zlib.h>

#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/fs_pack.h"
#include "core/fs_path.h"
#include "core/host.h"
#include "core/zone.h"

// Inflate state of a deflated pack entry: a raw deflate stream read through a
// window of the entry's compressed bytes.
struct ztoolkit_t {
    z_stream zstream = {};
    std::int64_t comp_length = 0;          // compressed bytes of the entry
    std::int64_t in_ind = 0;               // next unread byte of input
    std::int64_t in_len = 0;               // bytes held in input
    std::int64_t in_position = 0;          // compressed bytes read so far
    std::uint8_t input[FILE_BUFF_SIZE] = {};
};

struct fsfile_t {
    std::uint32_t flags = 0;               // FILE_FLAG_*
    int fd = -1;                           // for a pack entry, a private duplicate of the pack's
    std::int64_t real_length = 0;          // bytes of data (uncompressed for a deflated entry)
    std::int64_t position = 0;             // data read so far; when writing, the descriptor's position
    std::int64_t offset = 0;               // start of the data in the descriptor's file
    int ungetc = -1;                       // pushed-back byte, or -1
    std::int64_t buff_ind = 0;             // next unread byte of buff
    std::int64_t buff_len = 0;             // bytes held in buff
    std::uint8_t buff[FILE_BUFF_SIZE] = {};
    ztoolkit_t *ztk = nullptr;
    const std::uint8_t *data = nullptr;    // the block of a memory file
    char *filename = nullptr;              // operating-system path of a plain file
};

char fs_writedir[1024];
mempool_t *fs_mempool;

constexpr std::size_t FS_MAX_WRITE_PIECE = std::size_t(1) << 30;
constexpr std::size_t FS_DIRECT_READ = FILE_BUFF_SIZE / 2;     // larger requests bypass the buffer
constexpr std::size_t FS_SEEK_PIECE = 4096;                     // bytes inflated and dropped at a time
constexpr std::int64_t FS_DEFLATE_MAX_RATIO = 1032;             // 258 bytes per 2-bit match at best
constexpr std::int64_t FS_DEFLATE_MARGIN = 1024;                // bytes allowed beyond that ratio
constexpr std::size_t FS_SYMLINK_MAX = 127;                     // bytes of a link's target and result
constexpr int FS_SYMLINK_LEVELS = 16;                           // links followed through the search path
constexpr int FS_ZLIB_RAW = -15;                                // window bits of a stream without header
constexpr int FS_INFLATE_OVERLIMIT = 1000;                      // beside zlib's results: the output limit was hit

int FS_CheckNastyPath(const char *path, bool isgamedir)
{
    if (!path[0])
        return 2;
    if (std::strchr(path, '\\') || std::strchr(path, ':') || std::strstr(path, "//"))
        return 1;
    if (path[0] == '/' || std::strstr(path, "..") || std::strstr(path, "./") || std::strstr(path, "/."))
        return 2;
    if (isgamedir && path[std::strlen(path) - 1] == '/')
        return 2;
    return 0;
}

static bool FS_ReadOnly()
{
    return Args_FindSwitch("-readonly") != 0;
}

int FS_SysOpen(const char *path, const char *mode, bool nonblocking)
{
    int access = O_WRONLY;
    int create = O_CREAT;
    switch (mode[0]) {
    case 'r': access = O_RDONLY; create = 0; break;
    case 'w': create |= O_TRUNC; break;
    case 'a': create |= O_APPEND; break;
    default:
        Con_Printf("FS_SysOpen(%s, %s): invalid mode\n", path, mode);
        return -1;
    }
    bool lock = false;
    for (const char *c = mode + 1; *c; ++c) {
        switch (*c) {
        case '+': access = O_RDWR; break;
        case 'b': break;
        case 'l': lock = true; break;
        default: Con_Printf("FS_SysOpen(%s, %s): unknown character in mode (%c)\n", path, mode, *c); break;
        }
    }
    if (access != O_RDONLY && FS_ReadOnly())
        return -1;
    const int fd = open(path, access | create | (nonblocking ? O_NONBLOCK : 0), 0666);
    if (fd < 0)
        return -1;
    // flock, not fcntl: its lock belongs to this descriptor, so closing another
    // descriptor of the same file does not drop it.
    if (lock && flock(fd, (access == O_RDONLY ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

fsfile_t *FS_SysOpenFile(const char *path, const char *mode, bool nonblocking)
{
    const int fd = FS_SysOpen(path, mode, nonblocking);
    if (fd < 0)
        return nullptr;
    // A directory opens for reading but is no file: it would read as empty.
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        return nullptr;
    }
    auto *file = static_cast<fsfile_t *>(Mem_Alloc(fs_mempool, nullptr, sizeof(fsfile_t)));
    *file = {.fd = fd, .real_length = lseek(fd, 0, SEEK_END), .filename = Mem_StrDup(fs_mempool, path)};
    if (mode[0] == 'a')
        file->position = file->real_length;
    else
        lseek(fd, 0, SEEK_SET);
    return file;
}

bool FS_SysFileExists(const char *path)
{
    struct stat info;
    return stat(path, &info) == 0;
}

void FS_CreatePath(const char *path)
{
    if (FS_ReadOnly())
        return;
    std::string directory(path);
    for (std::size_t i = 1; i < directory.size(); ++i) {
        if (directory[i] == '/' || directory[i] == '\\') {
            directory[i] = 0;
            mkdir(directory.c_str(), 0777);
            directory[i] = path[i];
        }
    }
}

fsfile_t *FS_OpenRealFile(const char *path, const char *mode, bool quiet)
{
    if (FS_CheckNastyPath(path, false)) {
        Con_Printf("FS_OpenRealFile(\"%s\", \"%s\", %s): nasty filename rejected\n", path, mode,
                   quiet ? "true" : "false");
        return nullptr;
    }
    const std::string real = std::string(fs_writedir) + '/' + path;
    if (mode[0] == 'a' || mode[0] == 'w' || std::strchr(mode, '+'))
        FS_CreatePath(real.c_str());
    return FS_SysOpenFile(real.c_str(), mode, false);
}

int FS_Close(fsfile_t *file)
{
    if (!(file->flags & FILE_FLAG_DATA)) {
        if (close(file->fd))
            return -1;
        if (file->flags & FILE_FLAG_REMOVE)
            std::remove(file->filename);
        if (file->filename)
            Mem_Free(file->filename);
        if (file->ztk) {
            inflateEnd(&file->ztk->zstream);
            Mem_Free(file->ztk);
        }
    }
    Mem_Free(file);
    return 0;
}

void FS_RemoveOnClose(fsfile_t *file)
{
    file->flags |= FILE_FLAG_REMOVE;
}

fsfile_t *FS_FileFromData(const unsigned char *data, std::size_t length)
{
    auto *file = static_cast<fsfile_t *>(Mem_Alloc(fs_mempool, nullptr, sizeof(fsfile_t)));
    *file = {.flags = FILE_FLAG_DATA, .real_length = std::int64_t(length), .data = data};
    return file;
}

// Whether the sizes of the directory hold for an entry whose data starts at
// offset: the data lies inside the pack file, a stored entry's sizes agree,
// and a deflated one claims no more than a deflate stream of its packed size
// can produce (1,032 bytes per byte at best, with a margin for short streams).
static bool FS_PackEntrySizesHold(const fspackentry_t *entry, std::int64_t packfilesize)
{
    if (entry->offset < 0 || entry->packsize < 0 || entry->realsize < 0 || entry->offset > packfilesize ||
        entry->packsize > packfilesize - entry->offset)
        return false;
    if (entry->flags & PACKFILE_FLAG_DEFLATED)
        return entry->realsize <= entry->packsize * FS_DEFLATE_MAX_RATIO + FS_DEFLATE_MARGIN;
    return entry->realsize == entry->packsize;
}

// Moves a ZIP entry's offset past its local header, once per entry, and
// checks the entry's sizes against the pack file, so that a damaged pack
// fails here with one message instead of reading other bytes of the pack or
// allocating for a size no stream can reach.
static bool FS_ResolvePackEntry(const fspack_t *pack, fspackentry_t *entry)
{
    if (!(entry->flags & PACKFILE_FLAG_TRUEOFFS)) {
        std::uint8_t header[ZIP_LOCAL_HEADER_SIZE];
        if (pread(pack->fd, header, sizeof(header), entry->offset) != ZIP_LOCAL_HEADER_SIZE ||
            std::uint32_t(Bytes_GetLittleLong(header)) != ZIP_LOCAL_HEADER_SIGNATURE) {
            Con_Printf("Can't retrieve file %s in package %s\n", entry->name, pack->filename);
            return false;
        }
        const unsigned char *lengths = header + ZIP_LOCAL_HEADER_NAMELEN_OFFSET;
        entry->offset += ZIP_LOCAL_HEADER_SIZE + std::uint16_t(Bytes_GetLittleShort(lengths)) +
                         std::uint16_t(Bytes_GetLittleShort(lengths + 2));
        entry->flags |= PACKFILE_FLAG_TRUEOFFS;
    }
    struct stat info;
    if (fstat(pack->fd, &info) != 0 || !FS_PackEntrySizesHold(entry, info.st_size)) {
        Con_Printf("Can't retrieve file %s in package %s\n", entry->name, pack->filename);
        return false;
    }
    return true;
}

fsfile_t *FS_OpenPackedFile(fspack_t *pack, int index)
{
    fspackentry_t *entry = &pack->files[index];
    if (!FS_ResolvePackEntry(pack, entry))
        return nullptr;
    // Every read of an entry gives its own offset, so the duplicates never
    // depend on the file position they share with the pack's descriptor.
    const int fd = dup(pack->fd);
    if (fd < 0) {
        Con_Printf("FS_OpenPackedFile: can't dup package's handle (pack: %s)\n", pack->filename);
        return nullptr;
    }
    ztoolkit_t *ztk = nullptr;
    if (entry->flags & PACKFILE_FLAG_DEFLATED) {
        ztk = static_cast<ztoolkit_t *>(Mem_Alloc(fs_mempool, nullptr, sizeof(ztoolkit_t)));
        *ztk = {.comp_length = entry->packsize};
        if (inflateInit2(&ztk->zstream, FS_ZLIB_RAW) != Z_OK) {
            Con_Printf("FS_OpenPackedFile: inflate init error (file: %s)\n", entry->name);
            Mem_Free(ztk);
            close(fd);
            return nullptr;
        }
    }
    auto *file = static_cast<fsfile_t *>(Mem_Alloc(fs_mempool, nullptr, sizeof(fsfile_t)));
    *file = {.flags = FILE_FLAG_PACKED | (ztk ? FILE_FLAG_DEFLATED : 0),
             .fd = fd,
             .real_length = entry->realsize,
             .offset = entry->offset,
             .ztk = ztk};
    return file;
}

// The target of a link, resolved against the link's own directory; false
// (with a developer message) when the result would be too long.
static bool FS_ResolveSymlink(const char *path, const char *target, char *result)
{
    const char *slash = std::strrchr(path, '/');
    std::size_t point = slash ? std::size_t(slash - path) : 0;
    while (!std::strncmp(target, "../", 3)) {
        target += 3;
        while (point > 0 && path[--point] != '/') {
        }
    }
    const std::size_t kept = point ? point + 1 : 0;
    if (kept + std::strlen(target) > FS_SYMLINK_MAX) {
        Con_DevPrintf("symlink: too long path rejected\n");
        return false;
    }
    std::memcpy(result, path, kept);
    std::strcpy(result + kept, target);
    return true;
}

static fsfile_t *FS_OpenReadFile(const char *path, bool quiet, int symlinklevels, std::span<char> found,
                                 bool outsidedownloads)
{
    if (!found.empty())
        Str_SNPrintf(found.data(), found.size(), "%s", path);
    int index;
    const fssearchpath_t *search =
        outsidedownloads ? FS_FindFileOutsideDownloads(path, &index, quiet) : FS_FindFile(path, &index, quiet);
    if (!search)
        return nullptr;
    if (index < 0)
        return FS_SysOpenFile((std::string(search->filename) + path).c_str(), "rb", false);
    if (!(search->pack->files[index].flags & PACKFILE_FLAG_SYMLINK))
        return FS_OpenPackedFile(search->pack, index);

    if (symlinklevels <= 0) {
        Con_Printf("symlink: %s: too many levels of symbolic links\n", path);
        return nullptr;
    }
    fsfile_t *link = FS_OpenPackedFile(search->pack, index);
    if (!link)
        return nullptr;
    char target[FS_SYMLINK_MAX + 1];
    const std::int64_t length = FS_Read(link, std::as_writable_bytes(std::span(target, FS_SYMLINK_MAX)));
    FS_Close(link);
    target[length] = 0;
    char resolved[FS_SYMLINK_MAX + 1];
    if (!FS_ResolveSymlink(path, target, resolved))
        return nullptr;
    if (!quiet && developer_loading.integer)
        Con_Printf("symlink: %s -> %s\n", path, resolved);
    if (FS_CheckNastyPath(resolved, false)) {
        Con_DevPrintf("symlink: nasty path %s rejected\n", resolved);
        return nullptr;
    }
    return FS_OpenReadFile(resolved, quiet, symlinklevels - 1, found, outsidedownloads);
}

static fsfile_t *FS_OpenVirtualFileWhere(const char *path, bool quiet, std::span<char> found, bool outsidedownloads)
{
    if (FS_CheckNastyPath(path, false)) {
        Con_Printf("FS_OpenVirtualFile(\"%s\", %s): nasty filename rejected\n", path, quiet ? "true" : "false");
        return nullptr;
    }
    thread_lockguard_t guard(fs_mutex);
    return FS_OpenReadFile(path, quiet, FS_SYMLINK_LEVELS, found, outsidedownloads);
}

fsfile_t *FS_OpenVirtualFile(const char *path, bool quiet)
{
    return FS_OpenVirtualFileWhere(path, quiet, {}, false);
}

fsfile_t *FS_OpenVirtualFileFound(const char *path, bool quiet, std::span<char> found)
{
    return FS_OpenVirtualFileWhere(path, quiet, found, false);
}

void FS_Purge(fsfile_t *file)
{
    file->buff_ind = file->buff_len = 0;
    file->ungetc = -1;
}

// Reads of a plain file move its descriptor, which a later write relies on;
// a pack entry's descriptor shares its file position with every other
// duplicate of the pack's, so entries read at their own offset instead.
static ssize_t FS_ReadAt(fsfile_t *file, void *out, std::size_t size, std::int64_t at)
{
    if (file->flags & FILE_FLAG_PACKED)
        return pread(file->fd, out, size, at);
    if (lseek(file->fd, at, SEEK_SET) == -1)
        return -1;
    return read(file->fd, out, size);
}

// Plain or stored data after the buffer ran dry.
static std::size_t FS_ReadStored(fsfile_t *file, std::span<std::byte> out)
{
    const std::int64_t left = file->real_length - file->position;
    if (left <= 0)
        return 0;
    const std::int64_t at = file->offset + file->position;
    if (out.size() > FS_DIRECT_READ) {
        const ssize_t got = FS_ReadAt(file, out.data(), std::size_t(std::min<std::int64_t>(std::int64_t(out.size()), left)), at);
        if (got <= 0)
            return 0;
        file->position += got;
        FS_Purge(file);
        return std::size_t(got);
    }
    const ssize_t got = FS_ReadAt(file, file->buff, std::size_t(std::min<std::int64_t>(FILE_BUFF_SIZE, left)), at);
    if (got <= 0)
        return 0;
    file->position += got;
    file->buff_len = got;
    file->buff_ind = std::min<std::int64_t>(std::int64_t(out.size()), got);
    std::memcpy(out.data(), file->buff, std::size_t(file->buff_ind));
    return std::size_t(file->buff_ind);
}

// Deflated data after the buffer ran dry. Inflate never writes past the
// entry's stated size, so position stays within real_length however long
// the stream runs; a stream that stops short of it ends the read. Once every
// compressed byte is in, inflate may still hold decoded output that did not
// fit the last call: it runs on without input until it yields nothing.
static std::size_t FS_ReadDeflated(fsfile_t *file, std::span<std::byte> out)
{
    ztoolkit_t *const ztk = file->ztk;
    z_stream *const zs = &ztk->zstream;
    const std::size_t wanted = std::size_t(std::min<std::int64_t>(std::int64_t(out.size()), file->real_length - file->position));
    std::size_t done = 0;
    while (done < wanted) {
        if (ztk->in_ind == ztk->in_len && ztk->in_position < ztk->comp_length) {
            const std::int64_t count = std::min<std::int64_t>(FILE_BUFF_SIZE, ztk->comp_length - ztk->in_position);
            if (pread(file->fd, ztk->input, std::size_t(count), file->offset + ztk->in_position) != count) {
                Con_Printf("FS_Read: unexpected end of file\n");
                break;
            }
            ztk->in_ind = 0;
            ztk->in_len = count;
            ztk->in_position += count;
        }
        const std::size_t want = wanted - done;
        const bool direct = want >= FS_DIRECT_READ;
        unsigned char *const target = direct ? reinterpret_cast<unsigned char *>(out.data() + done) : file->buff;
        const std::size_t room = direct ? want : std::size_t(std::min<std::int64_t>(FILE_BUFF_SIZE, file->real_length - file->position));
        zs->next_in = ztk->input + ztk->in_ind;
        zs->avail_in = uInt(ztk->in_len - ztk->in_ind);
        zs->next_out = target;
        zs->avail_out = uInt(room);
        const int result = inflate(zs, Z_SYNC_FLUSH);
        const std::int64_t consumed = ztk->in_len - ztk->in_ind - zs->avail_in;
        const std::size_t produced = room - zs->avail_out;
        ztk->in_ind += consumed;
        file->position += std::int64_t(produced);
        if (direct) {
            FS_Purge(file);
            done += produced;
        } else {
            file->buff_len = std::int64_t(produced);
            file->buff_ind = std::int64_t(std::min(produced, want));
            std::memcpy(out.data() + done, file->buff, std::size_t(file->buff_ind));
            done += std::size_t(file->buff_ind);
        }
        // Z_BUF_ERROR only says that no progress was possible, as at the end of the input.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            Con_Printf("FS_Read: Can't inflate file\n");
            break;
        }
        if (!produced && !consumed) {
            Con_Printf("FS_Read: unexpected end of file\n");
            break;
        }
    }
    return done;
}

std::int64_t FS_Read(fsfile_t *file, std::span<std::byte> out)
{
    if (out.empty())
        return 0;
    std::size_t done = 0;
    if (file->ungetc != -1) {
        out[done++] = std::byte(file->ungetc);
        file->ungetc = -1;
    }
    if (file->flags & FILE_FLAG_DATA) {
        const std::size_t count = std::min(out.size() - done, std::size_t(file->real_length - file->position));
        std::memcpy(out.data() + done, file->data + file->position, count);
        file->position += std::int64_t(count);
        return std::int64_t(done + count);
    }
    const std::size_t buffered = std::min(out.size() - done, std::size_t(file->buff_len - file->buff_ind));
    std::memcpy(out.data() + done, file->buff + file->buff_ind, buffered);
    file->buff_ind += std::int64_t(buffered);
    done += buffered;
    if (done == out.size())
        return std::int64_t(done);
    const std::span<std::byte> rest = out.subspan(done);
    return std::int64_t(done + ((file->flags & FILE_FLAG_DEFLATED) ? FS_ReadDeflated(file, rest) : FS_ReadStored(file, rest)));
}

int FS_Getc(fsfile_t *file)
{
    // A byte already buffered skips the general read: text parsers call this per byte.
    if (file->ungetc == -1 && file->buff_ind < file->buff_len)
        return file->buff[file->buff_ind++];
    std::byte c;
    return FS_Read(file, {&c, 1}) == 1 ? int(c) : -1;
}

int FS_UnGetc(fsfile_t *file, unsigned char c)
{
    if (file->ungetc != -1)
        return -1;
    file->ungetc = c;
    return c;
}

// A deflated entry reaches a target behind it by restarting the stream, and
// any target by inflating and dropping what lies before it.
static int FS_SeekDeflated(fsfile_t *file, std::int64_t target)
{
    ztoolkit_t *const ztk = file->ztk;
    if (target < file->position) {
        ztk->in_ind = ztk->in_len = ztk->in_position = 0;
        file->position = 0;
        inflateReset(&ztk->zstream);
    }
    std::byte discard[FS_SEEK_PIECE];
    while (FS_Tell(file) < target) {
        const std::size_t piece = std::size_t(std::min<std::int64_t>(FS_SEEK_PIECE, target - FS_Tell(file)));
        if (FS_Read(file, {discard, piece}) != std::int64_t(piece))
            return -1;
    }
    return 0;
}

int FS_Seek(fsfile_t *file, std::int64_t offset, int whence)
{
    switch (whence) {
    case 0: break;
    case 1: offset += FS_Tell(file); break;
    case 2: offset += file->real_length; break;
    default: return -1;
    }
    if (offset < 0 || offset > file->real_length)
        return -1;
    if (file->flags & FILE_FLAG_DATA) {
        file->position = offset;
        return 0;
    }
    const std::int64_t bufferstart = file->position - file->buff_len;
    if (offset >= bufferstart && offset <= file->position) {
        file->buff_ind = offset - bufferstart;
        return 0;
    }
    FS_Purge(file);
    if (file->flags & FILE_FLAG_DEFLATED)
        return FS_SeekDeflated(file, offset);
    if (lseek(file->fd, file->offset + offset, SEEK_SET) == -1)
        return -1;
    file->position = offset;
    return 0;
}

std::int64_t FS_Tell(const fsfile_t *file)
{
    return file->position + file->buff_ind - file->buff_len;
}

std::int64_t FS_FileSize(const fsfile_t *file)
{
    return file->real_length;
}

// Writes in pieces the system accepts whole; a short piece ends the writing.
static std::int64_t FS_WriteDescriptor(int fd, std::span<const std::byte> data)
{
    std::int64_t written = 0;
    while (!data.empty()) {
        const std::size_t piece = std::min(data.size(), FS_MAX_WRITE_PIECE);
        const ssize_t result = write(fd, data.data(), piece);
        if (result > 0)
            written += result;
        if (result != ssize_t(piece))
            break;
        data = data.subspan(piece);
    }
    return written;
}

std::int64_t FS_Write(fsfile_t *file, std::span<const std::byte> data)
{
    // The descriptor stands past the buffered bytes; step back to the logical position.
    if (file->buff_ind != file->buff_len && lseek(file->fd, file->buff_ind - file->buff_len, SEEK_CUR) == -1)
        Con_Printf("WARNING: could not seek in %s.\n", file->filename);
    FS_Purge(file);
    const std::int64_t written = FS_WriteDescriptor(file->fd, data);
    file->position = lseek(file->fd, 0, SEEK_CUR);
    file->real_length = std::max(file->real_length, file->position);
    return written;
}

bool FS_Sync(fsfile_t *file)
{
    return !(file->flags & FILE_FLAG_DATA) && fsync(file->fd) == 0;
}

std::int64_t FS_Print(fsfile_t *file, const char *text)
{
    return FS_Write(file, std::as_bytes(std::span(text, std::strlen(text))));
}

int FS_Printf(fsfile_t *file, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int written = FS_VPrintf(file, fmt, args);
    va_end(args);
    return written;
}

// The system formatter, not the bounded one: it tells a text that did not fit
// from one that cannot be formatted at all, which would otherwise double the
// block until memory ran out.
int FS_VPrintf(fsfile_t *file, const char *fmt, va_list args)
{
    for (std::size_t size = 16384;; size *= 2) {
        auto *text = static_cast<char *>(Mem_Alloc(temp_pool, nullptr, size));
        va_list copy;
        va_copy(copy, args);
        const int length = std::vsnprintf(text, size, fmt, copy);
        va_end(copy);
        if (length < 0 || std::size_t(length) < size) {
            const std::int64_t written =
                length < 0 ? 0 : FS_WriteDescriptor(file->fd, std::as_bytes(std::span(text, std::size_t(length))));
            Mem_Free(text);
            return int(written);
        }
        Mem_Free(text);
    }
}

// One read gives at most what the system hands over at once (a little under
// 2 GiB), so a whole file is read until it is in or a read gives nothing.
static std::int64_t FS_ReadFully(fsfile_t *file, std::span<std::byte> out)
{
    std::size_t done = 0;
    while (done < out.size()) {
        const std::int64_t got = FS_Read(file, out.subspan(done));
        if (got <= 0)
            break;
        done += std::size_t(got);
    }
    return std::int64_t(done);
}

unsigned char *FS_LoadFile(fsfile_t *file, const char *name, mempool_t *pool, bool quiet,
                           std::int64_t *filesizepointer)
{
    if (filesizepointer)
        *filesizepointer = 0;
    if (!file)
        return nullptr;
    const std::int64_t length = file->real_length;
    if (length < 0) {
        Con_Printf("FS_LoadFile(\"%s\", pool, %s, filesizepointer): trying to open a non-regular file\n", name,
                   quiet ? "true" : "false");
        FS_Close(file);
        return nullptr;
    }
    auto *data = static_cast<unsigned char *>(Mem_Alloc(pool, nullptr, std::size_t(length) + 1));
    const std::int64_t got = FS_ReadFully(file, std::as_writable_bytes(std::span(data, std::size_t(length))));
    FS_Close(file);
    // A short read (a damaged entry, a file cut while open) is no file at all,
    // never a block padded with zeros.
    if (got != length) {
        Mem_Free(data);
        return nullptr;
    }
    if (filesizepointer)
        *filesizepointer = length;
    if (developer_loadfile.integer)
        Con_Printf("loaded file \"%s\" (%u bytes)\n", name, unsigned(length));
    return data;
}

unsigned char *FS_LoadVirtualFile(const char *name, mempool_t *pool, bool quiet, std::int64_t *filesizepointer)
{
    return FS_LoadFile(FS_OpenVirtualFile(name, quiet), name, pool, quiet, filesizepointer);
}

unsigned char *FS_LoadVirtualFileOutsideDownloads(const char *name, mempool_t *pool, bool quiet,
                                                  std::int64_t *filesizepointer)
{
    return FS_LoadFile(FS_OpenVirtualFileWhere(name, quiet, {}, true), name, pool, quiet, filesizepointer);
}

unsigned char *FS_SysLoadFile(const char *path, mempool_t *pool, bool quiet, std::int64_t *filesizepointer)
{
    return FS_LoadFile(FS_SysOpenFile(path, "rb", false), path, pool, quiet, filesizepointer);
}

bool FS_WriteFileBlocks(const char *name, std::span<const std::span<const std::byte>> blocks)
{
    fsfile_t *file = FS_OpenRealFile(name, "wb", false);
    if (!file) {
        Con_Printf("FS_WriteFile: failed on %s\n", name);
        return false;
    }
    std::size_t total = 0;
    for (const auto &block : blocks)
        total += block.size();
    Con_DevPrintf("FS_WriteFile: %s (%u bytes)\n", name, unsigned(total));
    // A full disk must not pass for a saved file.
    std::size_t written = 0;
    for (const auto &block : blocks)
        written += std::size_t(FS_Write(file, block));
    return FS_Close(file) == 0 && written == total;
}

bool FS_WriteFile(const char *name, std::span<const std::byte> data)
{
    return FS_WriteFileBlocks(name, {&data, 1});
}

int FS_CRCFile(const char *name, std::size_t *filesizepointer)
{
    *filesizepointer = 0;
    if (!name || !name[0])
        return -1;
    std::int64_t size = 0;
    unsigned char *data = FS_LoadVirtualFile(name, temp_pool, true, &size);
    if (!data)
        return -1;
    const int crc = CRC16_Block(data, std::size_t(size));
    Mem_Free(data);
    *filesizepointer = std::size_t(size);
    return crc;
}

// A copy of the first size bytes of data in a new block of pool.
static unsigned char *FS_CopyToPool(const unsigned char *data, std::size_t size, mempool_t *pool)
{
    auto *copy = static_cast<unsigned char *>(Mem_Alloc(pool, nullptr, size));
    if (copy)
        std::memcpy(copy, data, size);
    return copy;
}

unsigned char *FS_Deflate(std::span<const unsigned char> data, std::size_t *outsize, int level, mempool_t *pool)
{
    *outsize = 0;
    z_stream zs = {};
    if (deflateInit2(&zs, level < 0 ? Z_DEFAULT_COMPRESSION : level, Z_DEFLATED, FS_ZLIB_RAW, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        Con_Printf("FS_Deflate: deflate init error!\n");
        return nullptr;
    }
    auto *temp = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, data.size()));
    if (!temp) {
        Con_Printf("FS_Deflate: not enough memory in tempmempool!\n");
        deflateEnd(&zs);
        return nullptr;
    }
    zs.next_in = const_cast<unsigned char *>(data.data());
    zs.avail_in = uInt(data.size());
    zs.next_out = temp;
    zs.avail_out = uInt(data.size());
    const bool finished = deflate(&zs, Z_FINISH) == Z_STREAM_END;
    const bool ended = deflateEnd(&zs) == Z_OK;
    const char *failure = !finished ? "FS_Deflate: deflate failed!\n"
                          : !ended ? "FS_Deflate: deflateEnd failed\n"
                          : zs.total_out >= data.size() ? "FS_Deflate: deflate is useless on this data!\n"
                                                        : nullptr;
    unsigned char *result = failure ? nullptr : FS_CopyToPool(temp, zs.total_out, pool);
    Mem_Free(temp);
    if (!failure && !result)
        failure = "FS_Deflate: not enough memory in target mempool!\n";
    if (failure) {
        Con_Print(failure);
        return nullptr;
    }
    *outsize = zs.total_out;
    return result;
}

unsigned char *FS_Inflate(std::span<const unsigned char> data, std::size_t *outsize, mempool_t *pool,
                          std::size_t limit)
{
    *outsize = 0;
    z_stream zs = {};
    if (inflateInit2(&zs, FS_ZLIB_RAW) != Z_OK) {
        Con_Printf("FS_Inflate: inflate init error!\n");
        return nullptr;
    }
    zs.next_in = const_cast<unsigned char *>(data.data());
    zs.avail_in = uInt(data.size());
    // Doubling keeps the copies of a long output linear in its length; one
    // byte past the limit is room enough to see a stream overrun it.
    const std::size_t room = limit < SIZE_MAX ? limit + 1 : limit;
    std::size_t capacity = std::min(FILE_BUFF_SIZE, room), length = 0;
    auto *out = static_cast<unsigned char *>(Mem_Alloc(temp_pool, nullptr, capacity));
    int result;
    do {
        if (capacity - length < FILE_BUFF_SIZE && capacity < room) {
            capacity = capacity > room / 2 ? room : capacity * 2;
            out = static_cast<unsigned char *>(Mem_Alloc(temp_pool, out, capacity));
        }
        const std::size_t window = std::min(FILE_BUFF_SIZE, capacity - length);
        zs.next_out = out + length;
        zs.avail_out = uInt(window);
        result = inflate(&zs, Z_NO_FLUSH);
        length += window - zs.avail_out;
        if (length > limit)
            result = FS_INFLATE_OVERLIMIT;
    } while (result == Z_OK);
    inflateEnd(&zs);
    if (result != Z_STREAM_END) {
        switch (result) {
        case FS_INFLATE_OVERLIMIT: Con_Printf("FS_Inflate: more than %zu bytes!\n", limit); break;
        case Z_BUF_ERROR: Con_Printf("FS_Inflate: buf error!\n"); break;
        case Z_MEM_ERROR: Con_Printf("FS_Inflate: mem error!\n"); break;
        case Z_DATA_ERROR: Con_Printf("FS_Inflate: data error!\n"); break;
        case Z_STREAM_ERROR: Con_Printf("FS_Inflate: stream error!\n"); break;
        default: Con_Printf("FS_Inflate: unknown error!\n"); break;
        }
        Con_Printf("Error after inflating %u bytes\n", unsigned(length));
        Mem_Free(out);
        return nullptr;
    }
    unsigned char *copy = length ? FS_CopyToPool(out, length, pool) : nullptr;
    Mem_Free(out);
    if (length && !copy) {
        Con_Printf("FS_Inflate: not enough memory in target mempool!\n");
        return nullptr;
    }
    *outsize = length;
    return copy;
}

// The last separator of a path ('/', '\' or ':'), or null.
static const char *FS_LastSeparator(const char *path)
{
    const char *last = nullptr;
    for (const char *c = path; *c; ++c)
        if (*c == '/' || *c == '\\' || *c == ':')
            last = c;
    return last;
}

// The last '.' after the last separator, or null.
static const char *FS_ExtensionDot(const char *path)
{
    const char *dot = std::strrchr(path, '.');
    const char *separator = FS_LastSeparator(path);
    return dot && (!separator || dot > separator) ? dot : nullptr;
}

const char *FS_FileExtension(const char *path)
{
    const char *dot = FS_ExtensionDot(path);
    return dot ? dot + 1 : "";
}

const char *FS_FileWithoutPath(const char *path)
{
    const char *separator = FS_LastSeparator(path);
    return separator ? separator + 1 : path;
}

void FS_StripExtension(const char *path, char *out, std::size_t outsize)
{
    Str_SNPrintf(out, outsize, "%s", path);
    if (char *dot = const_cast<char *>(FS_ExtensionDot(out)))
        *dot = 0;
}

void FS_MapNames(const char *path, char *noextension, std::size_t noextensionsize, char *basename,
                 std::size_t basenamesize)
{
    FS_StripExtension(path, noextension, noextensionsize);
    const char *base = noextension;
    if (!std::strncmp(base, "maps/", 5))
        base += 5;
    Str_SNPrintf(basename, basenamesize, "%s", base);
}

void FS_DefaultExtension(char *path, const char *extension, std::size_t pathsize)
{
    const char *slash = std::strrchr(path, '/');
    if (std::strchr(slash ? slash : path, '.'))
        return;
    const std::size_t length = std::strlen(path);
    if (length < pathsize)
        Str_SNPrintf(path + length, pathsize - length, "%s", extension);
}

int FS_SysFileType(const char *path)
{
    struct stat info;
    if (stat(path, &info) != 0)
        return 0;
    return S_ISDIR(info.st_mode) ? 2 : 1;
}

int FS_FileType(const char *name)
{
    int index;
    const fssearchpath_t *search = FS_FindFile(name, &index, true);
    if (!search)
        return 0;
    if (search->pack && !search->pack->vpack)
        return 1;
    return FS_SysFileType((std::string(search->filename) + name).c_str());
}
