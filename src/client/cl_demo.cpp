// cl_demo.cpp - demo recording and playback, the demo loop, timedemo with
// "benchmark.log" and repeated benchmark runs, and the cut and paste of a
// recording.
#include "client/cl_demo.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "client/cl_disconnect.h"
#include "client/cl_main.h"
#include "client/cl_parse.h"
#include "client/client.h"
#include "client/keys.h"
#include "core/cmd.h"
#include "core/com_game.h"
#include "core/common.h"
#include "core/common_text.h"
#include "core/console.h"
#include "core/cvar.h"
#include "core/fs.h"
#include "core/host.h"
#include "core/host_cmd.h"
#include "core/sys_shared.h"
#include "core/zone.h"
#include "net/netconn.h"
#include "screen/cl_screen.h"
#include "server/server.h"

namespace {

// Writes the server messages a client receives to a file with the view angles, and feeds them back
// through the same parser. After a text line with the track, a record is a little-endian length,
// three float angles and the message body. Recording and playback share cls.demofile, and
// cls.demorecording and cls.demoplayback tell which of them is using it. A failed read ends
// playback through CL_Disconnect, which calls CL_FinishDemoPlayback to close the file and, in a
// timedemo, to work out the figures. Under -benchmark that step also queues the next timedemo
// command or quits.
constexpr int DEMO_RECORD_HEAD = 16;       // length and three angles
constexpr int DEMO_NAME_INPUT = 1024;      // a name as record takes it, before its extension
constexpr unsigned char DEMO_SVC_DISCONNECT = 2;

// One finished benchmark run.
struct cl_benchmark_run_t {
    int frames = 0;
    double seconds = 0;
    double fps = 0;
    double fpsmin = 0;
    double fpsavg = 0;
    double fpsmax = 0;
};

// Runs finished since the program started. It is raised only in CL_NextBenchmarkRun, after the log
// line of the run is written.
constinit int cl_benchmark_runs_done = 0;
// Sized once, when the first run ends, to the count given with -benchmarkruns; run number n is
// kept at index n - 1.
constinit std::vector<cl_benchmark_run_t> cl_benchmark_runs;

// Lowest byte first whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
void CL_PutLong(unsigned char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = std::uint8_t(v >> (8 * i));
}

std::uint32_t CL_GetLong(const unsigned char *p)
{
    // The top byte is made unsigned before its shift because a byte of 128 or more moved up by 24
    // does not fit an int; the lower three always fit.
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

bool CL_ReadDemoBytes(void *out, std::int64_t count)
{
    // A short read counts as a failure, so a record cut off in the middle ends the demo just as
    // the end of the file does.
    return FS_Read(cls.demofile, std::span(static_cast<std::byte *>(out), std::size_t(count))) == count;
}

// The demo file name: the name with ".dem" unless it has an extension.
void CL_DemoFileName(char *name, std::size_t size, const char *argument)
{
    Str_SNPrintf(name, size, "%s", argument);
    FS_DefaultExtension(name, ".dem", size);
}

// CL_TimeDemo_f starts the frame count at -2, so the first call leaves -1 and the second reaches
// 0, where the clocks and figures are set. Whatever the first call left in the one-second fields
// is overwritten there, and frames count from the third call on.
void CL_TimeDemoFrame()
{
    cls.timedemo_frames++;
    cls.timedemo_second_frames++;
    if (cls.timedemo_frames == 0) {
        cls.timedemo_start_time = host.realtime;
        cls.timedemo_second_next_time = cl.time + 1;
        cls.timedemo_second_real_time = host.realtime;
        cls.timedemo_second_frames = 0;
        cls.timedemo_second_min_fps = cls.timedemo_second_max_fps = cls.timedemo_second_fps_sum = 0;
        cls.timedemo_seconds = 0;
        return;
    }
    // A second here is one of demo time, while its rate is taken over real time: 300 frames in a
    // demo second that took 0.5 real seconds give 600 fps.
    if (cl.time < cls.timedemo_second_next_time)
        return;
    const double elapsed = host.realtime - cls.timedemo_second_real_time;
    const double fps = elapsed > 0 ? cls.timedemo_second_frames / elapsed : 0;
    cls.timedemo_second_real_time = host.realtime;
    // The first second sets the minimum and maximum outright; compared with the starting zero, the
    // minimum would stay 0.
    cls.timedemo_second_min_fps = cls.timedemo_seconds ? std::min(cls.timedemo_second_min_fps, fps) : fps;
    cls.timedemo_second_max_fps = cls.timedemo_seconds ? std::max(cls.timedemo_second_max_fps, fps) : fps;
    cls.timedemo_second_fps_sum += fps;
    cls.timedemo_seconds++;
    cls.timedemo_second_frames = 0;
    // Steps from the old mark and not from cl.time, so a frame that lands a little late does not
    // shift the later marks.
    cls.timedemo_second_next_time += 1;
}

// Reads one record into cl_netmessage; false when the demo ended.
bool CL_ReadDemoRecord()
{
    unsigned char head[4];
    // The normal end of a demo without a disconnect record shows up here, as a length that cannot
    // be read.
    if (!CL_ReadDemoBytes(head, 4)) {
        CL_Disconnect();
        return false;
    }
    // The top bit marks a skipped record. For 0x80000064 the value is negative, the low 31 bits
    // give a body of 100 bytes, and with the 12 bytes of angles the seek passes over 112.
    const std::int32_t length = std::int32_t(CL_GetLong(head));
    if (length < 0) {
        // A record marked skipped: its body and angles are passed over.
        const std::int64_t skip = std::int64_t(length & 0x7FFFFFFF) + 12;
        if (FS_Seek(cls.demofile, skip, 1) != 0) {
            CL_Disconnect();
            return false;
        }
        // Nothing was parsed, yet the demo goes on: the caller's loop comes round to the next
        // record, or in a timedemo leaves it for the next frame.
        return true;
    }
    // Must come before the body is read, since the body goes straight into cl_netmessage.data,
    // which holds maxsize bytes.
    if (length > cl_netmessage.maxsize) {
        Con_Printf("Demo message (%i) > cl_message.maxsize (%i)", length, cl_netmessage.maxsize);
        CL_Disconnect();
        return false;
    }
    // The angles of the previous record move to slot 1 before slot 0 is filled, so both the last
    // and the current view stay at hand.
    std::copy_n(cl.net_viewangles[0], 3, cl.net_viewangles[1]);
    unsigned char angles[12];
    if (!CL_ReadDemoBytes(angles, 12) || !CL_ReadDemoBytes(cl_netmessage.data, length)) {
        CL_Disconnect();
        return false;
    }
    for (int i = 0; i < 3; i++) {
        const std::uint32_t bits = CL_GetLong(angles + 4 * i);
        // The file holds the bit pattern of a float, so the bits are copied over and not converted
        // as a number.
        std::memcpy(&cl.net_viewangles[0][i], &bits, 4);
    }
    // The body bypassed the buffer's own write functions, so its size is set by hand and the read
    // position put back to the start before parsing.
    cl_netmessage.cursize = length;
    SZ_BeginReading(&cl_netmessage);
    CL_ParseServerMessage();
    return true;
}

// The last argument is the count of completed demo seconds behind the min/avg/max figures, not the
// run's duration, which is r.seconds.
void CL_PrintTimeDemoLine(const char *prefix, const cl_benchmark_run_t &r, int seconds)
{
    Con_Printf("%s%i frames %5.7f seconds %5.7f fps, one-second fps min/avg/max: %.0f %.0f %.0f (%i seconds)\n", prefix,
               r.frames, r.seconds, r.fps, r.fpsmin, r.fpsavg, r.fpsmax, seconds);
}

void CL_LogBenchmark(const cl_benchmark_run_t &r, int seconds)
{
    // Opened for appending, so the lines of earlier runs and earlier sessions stay. A log that
    // cannot be opened is passed over and the benchmark goes on.
    fsfile_t *log = FS_OpenRealFile("benchmark.log", "a", false);
    if (!log)
        return;
    FS_Printf(log,
              "date %s | enginedate %s | demo %s | commandline %s | run %d | result %i frames %5.7f seconds %5.7f "
              "fps, one-second fps min/avg/max: %.0f %.0f %.0f (%i seconds)\n",
              System_TimeString("%Y-%m-%d %H:%M:%S"), buildstring, cls.demoname, cmdline.string,
              cl_benchmark_runs_done + 1, r.frames, r.seconds, r.fps, r.fpsmin, r.fpsavg, r.fpsmax, seconds);
    FS_Close(log);
}

// The median of one value over the runs; frames halve as integers.
template <typename T>
T CL_MedianOf(std::vector<cl_benchmark_run_t> runs, T cl_benchmark_run_t::*value)
{
    // The vector came in by value, so sorting it leaves the caller's runs in order for the next
    // field.
    std::sort(runs.begin(), runs.end(), [&](const auto &a, const auto &b) { return a.*value < b.*value; });
    const std::size_t n = runs.size();
    // An odd count takes the middle run: 50, 70, 60 gives 60. An even count takes the mean of the
    // middle two: 50, 60, 70, 80 gives 65, while frames of 101 and 104 give 102.
    return n % 2 ? runs[n / 2].*value : (runs[n / 2 - 1].*value + runs[n / 2].*value) / 2;
}

// The first argument is how many leading runs to leave out. More runs than that must be done, as
// the caller checks, or runs[0] would not exist.
void CL_SummariseBenchmarkRuns(int first, int seconds)
{
    const std::vector<cl_benchmark_run_t> runs(cl_benchmark_runs.begin() + first,
                                               cl_benchmark_runs.begin() + cl_benchmark_runs_done);
    cl_benchmark_run_t low = runs[0], med, high = runs[0];
    for (const cl_benchmark_run_t &r : runs) {
        // Low collects the worst of each field, and for seconds that is the longest time; high
        // does the reverse. The values are matched by position, so their order must follow the
        // fields of cl_benchmark_run_t.
        low = {std::min(low.frames, r.frames), std::max(low.seconds, r.seconds), std::min(low.fps, r.fps),
               std::min(low.fpsmin, r.fpsmin), std::min(low.fpsavg, r.fpsavg), std::min(low.fpsmax, r.fpsmax)};
        high = {std::max(high.frames, r.frames), std::min(high.seconds, r.seconds), std::max(high.fps, r.fps),
                std::max(high.fpsmin, r.fpsmin), std::max(high.fpsavg, r.fpsavg), std::max(high.fpsmax, r.fpsmax)};
    }
    med = {CL_MedianOf(runs, &cl_benchmark_run_t::frames),  CL_MedianOf(runs, &cl_benchmark_run_t::seconds),
           CL_MedianOf(runs, &cl_benchmark_run_t::fps),     CL_MedianOf(runs, &cl_benchmark_run_t::fpsmin),
           CL_MedianOf(runs, &cl_benchmark_run_t::fpsavg),  CL_MedianOf(runs, &cl_benchmark_run_t::fpsmax)};
    CL_PrintTimeDemoLine("MIN: ", low, seconds);
    CL_PrintTimeDemoLine("MED: ", med, seconds);
    CL_PrintTimeDemoLine("MAX: ", high, seconds);
}

// -benchmark: the next run, or the summary and the end of the program.
void CL_NextBenchmarkRun(const cl_benchmark_run_t &run, int seconds)
{
    // Counted before the tests below, so the total includes this run and its slot is the total
    // minus one.
    cl_benchmark_runs_done++;
    const int i = Args_FindSwitch("-benchmarkruns");
    // Without the switch, or with no number after it, one run is enough and the program ends
    // without a summary.
    if (!i || i + 1 >= program_args.argc) {
        Host_Quit();
        return;
    }
    // Text that is not a number, zero and negative counts all come out as one run.
    const int wanted = std::max(1, std::atoi(program_args.argv[i + 1]));
    if (cl_benchmark_runs.empty())
        cl_benchmark_runs.resize(std::size_t(wanted));
    if (cl_benchmark_runs_done <= int(cl_benchmark_runs.size()))
        cl_benchmark_runs[std::size_t(cl_benchmark_runs_done - 1)] = run;
    if (cl_benchmark_runs_done < wanted) {
        char command[MAX_DEMOFILENAME + 16];
        Str_SNPrintf(command, sizeof(command), "timedemo %s\n", cls.demoname);
        // Queued and not started here: this runs inside CL_Disconnect, which still has to clear
        // the state, timedemo and playback fields once it gets control back, and would wipe a demo
        // started now.
        Cbuf_AddText(command);
        return;
    }
    const int first = Args_FindSwitch("-benchmarkruns_skipfirst") ? 1 : 0;
    // With four runs and the first skipped, runs 2 to 4 are summarised; with a single run and the
    // skip nothing is left, so no summary is printed.
    if (cl_benchmark_runs_done > first)
        CL_SummariseBenchmarkRuns(first, seconds);
    cl_benchmark_runs = {};
    Host_Quit();
}

void CL_FinishTimeDemo()
{
    cls.timedemo = 0;
    cl_benchmark_run_t run;
    run.frames = cls.timedemo_frames;
    // Measured from the call that brought the frame count to 0, so loading and sign-on are not in
    // it.
    run.seconds = host.realtime - cls.timedemo_start_time;
    run.fps = run.seconds > 0 ? run.frames / run.seconds : 0;
    run.fpsmin = cls.timedemo_second_min_fps;
    run.fpsmax = cls.timedemo_second_max_fps;
    // The mean of the one-second rates, not frames over seconds: seconds at 100 and 300 fps give
    // 200. A last, unfinished second is in none of the one-second figures.
    run.fpsavg = cls.timedemo_seconds ? cls.timedemo_second_fps_sum / cls.timedemo_seconds : 0;
    CL_PrintTimeDemoLine("", run, cls.timedemo_seconds);
    CL_LogBenchmark(run, cls.timedemo_seconds);
    if (Args_FindSwitch("-benchmark"))
        CL_NextBenchmarkRun(run, cls.timedemo_seconds);
}

// playdemo's steps; false when the file did not open.
bool CL_StartDemoPlayback(const char *argument)
{
    char name[MAX_DEMOFILENAME];
    CL_DemoFileName(name, sizeof(name), argument);
    // Opened before anything is torn down, so a wrong name leaves the present game or demo
    // running.
    fsfile_t *file = FS_OpenVirtualFile(name, false);
    if (!file) {
        Con_Printf("ERROR: couldn't open %s.\n", name);
        // Also stops the demo loop, as CL_NextDemo does nothing at -1.
        cls.demonum = -1;
        return false;
    }
    // Under -demo, finishing a demo quits the program. This flag keeps the CL_Disconnect below
    // from doing so when it ends an older demo to make room for this one.
    cls.demo_starting = 1;
    // Has to run before the fields below are set, because it closes the old cls.demofile and
    // clears cls.demoplayback and cls.state.
    CL_Disconnect();
    SV_RunLocked(Host_ShutdownServer);
    NetConn_UpdateSockets();
    cls.protocol = PROTOCOL_TOLVA;
    Con_Printf("Playing demo %s.\n", name);
    cls.demofile = file;
    Str_SNPrintf(cls.demoname, sizeof(cls.demoname), "%s", name);
    cls.demoplayback = 1;
    cls.state = CA_CONNECTED;
    // Reading the header also moves the file past its first line, to where the first record
    // begins.
    cls.forcetrack = CL_ReadDemoHeader(file);
    cls.demo_starting = 0;
    return true;
}

} // namespace

int CL_ReadDemoHeader(fsfile_t *file)
{
    std::int64_t value = 0;
    bool negative = false;
    for (int c; (c = FS_Getc(file)) != -1 && c != '\n';) {
        if (c == '-') {
            negative = true;
            continue;
        }
        // Clamping at each digit keeps the running value within an int, so the multiplication by
        // ten cannot overflow 64 bits. The line "-1" reads as 1 and is negated at the end.
        value = std::clamp(value * 10 + (c - '0'), std::int64_t(INT_MIN), std::int64_t(INT_MAX));
    }
    return int(negative ? -value : value);
}

void CL_WriteDemoMessage(const msgbuffer_t *message)
{
    if (cls.demopaused)
        return;
    // The four length bytes and three angles of four bytes each go out together, right before the
    // body. CL_ReadDemoRecord relies on exactly this layout.
    unsigned char head[DEMO_RECORD_HEAD];
    CL_PutLong(head, std::uint32_t(message->cursize));
    for (int i = 0; i < 3; i++) {
        std::uint32_t bits;
        std::memcpy(&bits, &cl.viewangles[i], 4);
        CL_PutLong(head + 4 + 4 * i, bits);
    }
    FS_Write(cls.demofile, std::as_bytes(std::span(head)));
    FS_Write(cls.demofile, std::as_bytes(std::span(message->data, std::size_t(message->cursize))));
}

bool CL_OpenDemoRecording(const char *name, int track)
{
    // Nothing in cls changes until the file is open, so a failure leaves the recording state as it
    // was.
    fsfile_t *file = FS_OpenRealFile(name, "wb", false);
    if (!file)
        return false;
    cls.demofile = file;
    // CL_CutDemo closes the file and opens it again by this name.
    Str_SNPrintf(cls.demoname, sizeof(cls.demoname), "%s", name);
    cls.forcetrack = track;
    FS_Printf(file, "%i\n", track);
    cls.demorecording = 1;
    cls.demo_cszh_size = -1;
    cls.demo_cszh_crc = -1;
    return true;
}

void CL_Record_f()
{
    const int argc = Cmd_Argc();
    if (argc < 2 || argc > 4) {
        Con_Print("record <demoname> [<map> [cd track]]\n");
        return;
    }
    // Refuses two dots anywhere, so a plain name such as a..b is turned down as well.
    if (std::strstr(Cmd_Argv(1), "..")) {
        Con_Print("Relative pathnames are not allowed.\n");
        return;
    }
    // With a map given, the old connection is dropped instead, since the map command starts a new
    // game.
    if (argc == 2 && cls.state == CA_CONNECTED) {
        Con_Print("Can not record - already connected to server\nClient demo recording must be started before "
                  "connecting\n");
        return;
    }
    if (argc > 2 && cls.state == CA_CONNECTED)
        CL_Disconnect();
    const int track = argc == 4 ? std::atoi(Cmd_Argv(3)) : -1;
    Con_Printf("Forcing CD track to %i\n", track);
    char name[DEMO_NAME_INPUT + 4];
    CL_DemoFileName(name, DEMO_NAME_INPUT, Cmd_Argv(1));
    if (argc > 2) {
        char command[DEMO_NAME_INPUT + 8];
        Str_SNPrintf(command, sizeof(command), "map %s", Cmd_Argv(2));
        // Executed on the spot and not queued, so the command has returned before the demo file is
        // created.
        Cmd_ExecuteString(command, CMD_SRC_CONSOLE, false);
    }
    Con_Printf("recording to %s.\n", name);
    if (!CL_OpenDemoRecording(name, track))
        Con_Print("ERROR: couldn't open.\n");
}

void CL_Stop_f()
{
    CL_StopDemoRecording();
}

void CL_StopDemoRecording()
{
    if (!cls.demorecording) {
        Con_Print("Not recording a demo.\n");
        return;
    }
    // The closing record has a body of this single byte, 17 bytes in the file with its head.
    unsigned char byte = DEMO_SVC_DISCONNECT;
    const msgbuffer_t message = {.data = &byte, .maxsize = 1, .cursize = 1};
    CL_WriteDemoMessage(&message);
    // Only the lowest bit of cl_autodemo_delete counts here. The mark is set on the open file, so
    // it has to come before FS_Close.
    if (cl_autodemo.integer && (cl_autodemo_delete.integer & 1)) {
        FS_RemoveOnClose(cls.demofile);
        Con_Print("Completed and deleted demo\n");
    } else {
        Con_Print("Completed demo\n");
    }
    FS_Close(cls.demofile);
    cls.demofile = nullptr;
    cls.demorecording = 0;
}

void CL_PlayDemo_f()
{
    if (Cmd_Argc() != 2) {
        Con_Print("play <demoname> : plays a demo\n");
        return;
    }
    CL_StartDemoPlayback(Cmd_Argv(1));
}

void CL_TimeDemo_f()
{
    if (Cmd_Argc() != 2) {
        Con_Print("timedemo <demoname> : gets demo speeds\n");
        return;
    }
    std::srand(0);                         // random effects repeat from run to run
    if (!CL_StartDemoPlayback(Cmd_Argv(1)))
        return;
    key_dest = key_game;
    // Set only after the start succeeded, because the CL_Disconnect inside CL_StartDemoPlayback
    // clears cls.timedemo.
    cls.timedemo = 1;
    cls.timedemo_frames = -2;
    // Takes the demo loop out of play, so CL_NextDemo starts nothing after the timedemo.
    cls.demonum = -1;
}

void CL_ReadDemoMessage()
{
    if (!cls.demoplayback || cls.demopaused)
        return;
    for (;;) {
        // Until sign-on is complete the records are read without waiting for the clock and without
        // counting timedemo frames.
        if (cls.signon == SIGNONS) {
            if (cls.timedemo)
                CL_TimeDemoFrame();
            else if (cl.mtime[0] > cl.time)
                return;                    // the next message waits for the client's clock
        }
        if (!CL_ReadDemoRecord())
            return;
        if (cls.signon < SIGNONS)
            Cbuf_Execute();                // what the demo stuffed during its sign-on runs now
        // Parsing or an executed command may have ended the demo and closed its file. A timedemo
        // leaves after one record so that each one gets its own frame.
        if (!cls.demoplayback || cls.timedemo)
            return;
    }
}

void CL_FinishDemoPlayback()
{
    // Comes before the playback test, so video capture is switched off even when no demo was
    // playing.
    if (cl_capturevideo_demo_stop.integer)
        Cvar_SetQuick(&cl_capturevideo, "0");
    if (!cls.demoplayback)
        return;
    if (cls.demofile)
        FS_Close(cls.demofile);
    // File and flag are cleared before the figures are worked out: that step may quit the program,
    // and a disconnect on the way would then find no demo to close twice.
    cls.demofile = nullptr;
    cls.demoplayback = 0;
    if (cls.timedemo)
        CL_FinishTimeDemo();
    if (!cls.demo_starting && (Args_FindSwitch("-demo") || Args_FindSwitch("-capturedemo")))
        Host_Quit();
}

void CL_NextDemo()
{
    if (cls.demonum == -1)
        return;
    // The end of the array is tested before the slot is read. With two demos listed, index 2 is
    // empty and the loop goes back to 0.
    if (cls.demonum == MAX_DEMOS || !cls.demos[cls.demonum][0]) {
        cls.demonum = 0;
        if (!cls.demos[0][0]) {
            Con_Print("No demos listed with startdemos\n");
            cls.demonum = -1;
            return;
        }
    }
    char command[MAX_DEMONAME + 16];
    Str_SNPrintf(command, sizeof(command), "playdemo %s\n", cls.demos[cls.demonum]);
    // Goes to the front of the command buffer, ahead of commands already waiting. If the file then
    // fails to open, CL_StartDemoPlayback sets demonum to -1 and the loop ends.
    Cbuf_InsertText(command);
    cls.demonum++;
}

// Used as a pair with CL_PasteDemo: records written between the two calls land after the new
// header and before the old records. The buffer belongs to the caller in the meantime.
void CL_CutDemo(unsigned char **buffer, std::int64_t *size)
{
    *buffer = nullptr;
    *size = 0;
    FS_Close(cls.demofile);
    cls.demofile = nullptr;
    if (fsfile_t *old = FS_OpenRealFile(cls.demoname, "rb", false))
        *buffer = FS_LoadFile(old, cls.demoname, cls.long_term_pool, false, size);
    // Opening for writing empties the file, so the old contents must be loaded by now.
    cls.demofile = FS_OpenRealFile(cls.demoname, "wb", false);
    if (!cls.demofile) {
        // The file keeps what was recorded; only the recording ends.
        Con_Printf("CL_CutDemo: cannot write %s again, the recording ends\n", cls.demoname);
        Mem_Free(*buffer);
        *buffer = nullptr;
        *size = 0;
        cls.demorecording = 0;
        return;
    }
    FS_Printf(cls.demofile, "%i\n", cls.forcetrack);
}

void CL_PasteDemo(unsigned char **buffer, std::int64_t *size)
{
    // A null buffer means the load failed or the recording ended in CL_CutDemo; in the latter case
    // cls.demofile is null too and must not be written.
    if (!*buffer)
        return;
    const auto *end = static_cast<const unsigned char *>(std::memchr(*buffer, '\n', std::size_t(*size)));
    // Leaves out the old header line, since CL_CutDemo has written a new one: for "-1" and its
    // line feed that is 3 bytes. With no line feed at all nothing is written back.
    const std::int64_t skip = end ? end - *buffer + 1 : *size;
    FS_Write(cls.demofile, std::as_bytes(std::span(*buffer + skip, std::size_t(*size - skip))));
    Mem_Free(*buffer);
    *buffer = nullptr;
    *size = 0;
}
