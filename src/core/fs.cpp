// fs.cpp - the file API over operating-system files.
#include "core/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/common_text.h"
#include "core/console.h"
#include "core/zone.h"

struct ztoolkit_t;                         // inflate state of a deflated pack entry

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
    if (close(file->fd))
        return -1;
    if (file->flags & FILE_FLAG_REMOVE)
        std::remove(file->filename);
    Mem_Free(file->filename);
    Mem_Free(file);
    return 0;
}

void FS_RemoveOnClose(fsfile_t *file)
{
    file->flags |= FILE_FLAG_REMOVE;
}

static void FS_DropBuffer(fsfile_t *file)
{
    file->buff_ind = file->buff_len = 0;
    file->ungetc = -1;
}

std::int64_t FS_Read(fsfile_t *file, std::span<std::byte> out)
{
    std::size_t done = 0;
    if (!out.empty() && file->ungetc != -1) {
        out[done++] = std::byte(file->ungetc);
        file->ungetc = -1;
    }
    const std::size_t buffered = std::min(out.size() - done, std::size_t(file->buff_len - file->buff_ind));
    std::memcpy(out.data() + done, file->buff + file->buff_ind, buffered);
    file->buff_ind += std::int64_t(buffered);
    done += buffered;
    if (done == out.size())
        return std::int64_t(done);

    // Large requests skip the buffer and land in the caller's memory.
    const std::size_t wanted = out.size() - done;
    const std::int64_t left = file->real_length - file->position;
    if (left <= 0 || lseek(file->fd, file->offset + file->position, SEEK_SET) == -1)
        return std::int64_t(done);
    if (wanted > FILE_BUFF_SIZE / 2) {
        const ssize_t got = read(file->fd, out.data() + done, std::size_t(std::min<std::int64_t>(std::int64_t(wanted), left)));
        if (got > 0) {
            done += std::size_t(got);
            file->position += got;
            FS_DropBuffer(file);
        }
        return std::int64_t(done);
    }
    const ssize_t got = read(file->fd, file->buff, std::size_t(std::min<std::int64_t>(FILE_BUFF_SIZE, left)));
    if (got > 0) {
        file->position += got;
        file->buff_len = got;
        file->buff_ind = std::min<std::int64_t>(std::int64_t(wanted), got);
        std::memcpy(out.data() + done, file->buff, std::size_t(file->buff_ind));
        done += std::size_t(file->buff_ind);
    }
    return std::int64_t(done);
}

int FS_Getc(fsfile_t *file)
{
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
    const std::int64_t bufferstart = file->position - file->buff_len;
    if (offset >= bufferstart && offset <= file->position) {
        file->buff_ind = offset - bufferstart;
        return 0;
    }
    FS_DropBuffer(file);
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
    FS_DropBuffer(file);
    const std::int64_t written = FS_WriteDescriptor(file->fd, data);
    file->position = lseek(file->fd, 0, SEEK_CUR);
    file->real_length = std::max(file->real_length, file->position);
    return written;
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
