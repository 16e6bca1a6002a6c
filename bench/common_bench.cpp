// common_bench.cpp - the message codec against a plain copy of the same bytes.
#include "core/common.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Fills a buffer of 1 MiB with whole records of mixed field types, then times writing them,
// reading them back and copying them raw. One record is encoded beforehand to learn its size,
// which depends on the protocol, and that size decides how many fit. Decoding must use the
// protocol the bytes were encoded with. Throughput is counted over the bytes encoded, not the
// buffer's capacity, so the three results can be compared.
constexpr int CODEC_BENCH_SIZE = 1 << 20;

// One record of mixed values, shaped like an entity update with a name.
void CodecBench_WriteRecord(msgbuffer_t *msg, int i, protocolversion_t protocol)
{
    // Multiples of a half, a whole and a quarter: all are exact in eighths and within the range of
    // 13.3 coordinates.
    const float origin[3] = {float(i % 4000) * 0.5f, -float(i % 3000), 123.25f};
    SZ_WriteByte(msg, i);
    SZ_WriteShort(msg, i);
    // Unsigned arithmetic wraps and spreads small indexes over all 32 bits: i = 2 gives
    // 1013904226.
    SZ_WriteLong(msg, int(i * 2654435761u));
    SZ_WriteFloat(msg, float(i) * 0.01f);
    SZ_WriteVector(msg, origin, protocol);
    for (int axis = 0; axis < 3; axis++)
        SZ_WriteAngle(msg, float(i % 360) + float(axis) * 30.0f, protocol);
    SZ_WriteString(msg, "player");
}

// The bytes of one record, from encoding one.
int CodecBench_RecordSize(protocolversion_t protocol)
{
    // The larger form, with float coordinates and 16-bit angles, takes 36 bytes, so 64 are enough.
    // The size is the same for every i, as each field has a fixed width and the name is constant.
    unsigned char storage[64];
    msgbuffer_t msg{.data = storage, .maxsize = sizeof(storage)};
    CodecBench_WriteRecord(&msg, 0, protocol);
    return msg.cursize;
}

// Fills the buffer with as many whole records as fit; returns the count.
int CodecBench_Encode(msgbuffer_t *msg, protocolversion_t protocol)
{
    // At 36 bytes a record, 1048576 / 36 gives 29,127 records and leaves 4 bytes unused.
    const int records = msg->maxsize / CodecBench_RecordSize(protocol);
    // Without this a second pass would append to a full buffer.
    SZ_Clear(msg);
    for (int i = 0; i < records; i++)
        CodecBench_WriteRecord(msg, i, protocol);
    return records;
}

void BM_SZEncodeMixed(benchmark::State &state)
{
    const auto protocol = protocolversion_t(state.range(0));
    std::vector<unsigned char> storage(CODEC_BENCH_SIZE);
    msgbuffer_t msg{.data = storage.data(), .maxsize = CODEC_BENCH_SIZE};
    for (auto _ : state) {
        CodecBench_Encode(&msg, protocol);
        benchmark::DoNotOptimize(storage.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * msg.cursize);
}

void BM_SZDecodeMixed(benchmark::State &state)
{
    const auto protocol = protocolversion_t(state.range(0));
    std::vector<unsigned char> storage(CODEC_BENCH_SIZE);
    msgbuffer_t msg{.data = storage.data(), .maxsize = CODEC_BENCH_SIZE};
    const int records = CodecBench_Encode(&msg, protocol);
    char name[16];
    for (auto _ : state) {
        // Each pass starts reading at the front again.
        SZ_BeginReading(&msg);
        float sum = 0;
        for (int i = 0; i < records; i++) {
            float origin[3];
            sum += float(SZ_ReadByte(&msg) + SZ_ReadShort(&msg) + SZ_ReadLong(&msg));
            sum += SZ_ReadFloat(&msg);
            SZ_ReadVector(&msg, origin, protocol);
            sum += origin[0] + origin[1] + origin[2];
            for (int axis = 0; axis < 3; axis++)
                sum += SZ_ReadAngle(&msg, protocol);
            SZ_ReadString(&msg, name, sizeof(name));
        }
        // Using the sum and the name keeps the compiler from dropping the reads.
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(name);
    }
    // Bytes left over, or a read past the end, mean that the loop did not decode what was encoded.
    if (msg.badread || msg.readcount != msg.cursize)
        state.SkipWithError("decoding did not consume the encoded bytes");
    state.SetBytesProcessed(state.iterations() * msg.cursize);
}

// The floor: copying the same encoded bytes.
void BM_SZMemcpyMixed(benchmark::State &state)
{
    const auto protocol = protocolversion_t(state.range(0));
    std::vector<unsigned char> storage(CODEC_BENCH_SIZE), copy(CODEC_BENCH_SIZE);
    msgbuffer_t msg{.data = storage.data(), .maxsize = CODEC_BENCH_SIZE};
    CodecBench_Encode(&msg, protocol);
    for (auto _ : state) {
        // Copies only the encoded bytes, leaving out the unused tail.
        std::memcpy(copy.data(), storage.data(), std::size_t(msg.cursize));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * msg.cursize);
}

}  // namespace

// 13.3 coordinates with byte angles, and float coordinates with 16-bit angles.
BENCHMARK(BM_SZEncodeMixed)->Arg(PROTOCOL_TOLVA)->Arg(PROTOCOL_VX7);
BENCHMARK(BM_SZDecodeMixed)->Arg(PROTOCOL_TOLVA)->Arg(PROTOCOL_VX7);
BENCHMARK(BM_SZMemcpyMixed)->Arg(PROTOCOL_TOLVA)->Arg(PROTOCOL_VX7);
