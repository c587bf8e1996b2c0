// A relay that sends records as fast as a socket takes them, read by the camera: whole
// records taken out of one buffered receive (RecordReader), beside one wait and one receive
// per record (ReadRecord). Items are records; the CPU time per record is what a flood costs.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/file_handle.h"
#include "protocol/relay_records.h"
#include "link/record_reader.h"
#include "link/socket_io.h"

namespace {

// A socket pair with a writer that keeps it full of ignored records until it is destroyed.
class Flood {
  public:
    Flood() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            return;
        }
        reader_.Reset(fds[0]);
        writer_.Reset(fds[1]);
        std::vector<uint8_t> burst;
        RelayMessage ignored = MakeMessage(RelayMessageType::PlayerKeepAlive);
        ignored.type = 99;
        const RecordBytes record = PackRelayMessage(ignored);
        for (int i = 0; i < 256; ++i) {
            burst.insert(burst.end(), record.begin(), record.end());
        }
        thread_ = std::thread([this, burst] {
            while (!stop_.load() && SendAll(writer_.Get(), burst.data(), burst.size(), 1000)) {
            }
        });
    }
    ~Flood() {
        stop_ = true;
        ::shutdown(reader_.Get(), SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int ReaderFd() const { return reader_.Get(); }

  private:
    UniqueFd reader_;
    UniqueFd writer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

constexpr int kRecordsPerIteration = 1000;

void BM_FloodRecordReader(benchmark::State& state) {
    Flood flood;
    RecordReader reader(flood.ReaderFd());
    RecordBytes record{};
    for (auto _ : state) {
        for (int i = 0; i < kRecordsPerIteration; ++i) {
            if (reader.Next(record, 1000) != ReadStatus::Complete) {
                state.SkipWithError("the flood stopped");
                return;
            }
        }
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
}

void BM_FloodOneReceivePerRecord(benchmark::State& state) {
    Flood flood;
    RecordBytes record{};
    for (auto _ : state) {
        for (int i = 0; i < kRecordsPerIteration; ++i) {
            if (ReadRecord(flood.ReaderFd(), record, 1000) != ReadStatus::Complete) {
                state.SkipWithError("the flood stopped");
                return;
            }
        }
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
}

BENCHMARK(BM_FloodRecordReader)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_FloodOneReceivePerRecord)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
