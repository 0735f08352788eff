// The one write buffer that every writer empties into files, and the random
// pattern that can fill it. Its whole length is written at each write; it
// never holds more than 2^26 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace zfm {

// The program's one uniform generator, r in [0, 1), seeded from the clock.
class Random {
public:
    Random();
    void seedFromClock();
    void seed(std::uint64_t s) { m_engine.seed(s); }
    double next();

private:
    std::mt19937_64 m_engine;
};

class WriteBuffer {
public:
    static constexpr std::size_t kMax = std::size_t(1) << 26;
    static constexpr std::size_t kPattern = 8192;

    WriteBuffer() = default;
    ~WriteBuffer();
    WriteBuffer(const WriteBuffer &) = delete;
    WriteBuffer &operator=(const WriteBuffer &) = delete;

    // Length for a size that need not be whole: the last index is size - 1
    // rounded half to even, so 1000.2 gives 1000 and 1500.5 gives 1501.
    // Sizes under 0.5 give 0.
    static std::size_t lengthFor(double size);

    // One pattern byte from a draw r in [0, 1): r * 255, halves to even.
    static std::uint8_t patternByte(double r);

    const std::uint8_t *data() const { return m_data; }
    std::size_t size() const { return m_size; }

    // Resize keeping the first bytes; bytes added by growing are 0.
    void resizeKeep(std::size_t n);
    // Resize to n zero bytes.
    void resetZero(std::size_t n);
    // 2^26 bytes holding 8192 random bytes (r * 255, halves to even) repeated.
    void makeRndData(Random &rng);

    // While a writer holds a file open across an event point, the buffer must
    // keep its length: a zero reset asked for then waits until the file is
    // closed.
    void beginFile() { m_fileOpen = true; }
    void endFile();
    void resetZeroWhenIdle(std::size_t n);
    bool resetPending() const { return m_pendingReset; }

private:
    void ensureStorage();
    void release();

    std::uint8_t *m_data = nullptr;   // kMax bytes once allocated
    std::size_t m_size = 0;
    std::size_t m_dirtyEnd = 0;       // bytes from here on are known to be 0
    bool m_fileOpen = false;
    bool m_pendingReset = false;
    std::size_t m_pendingSize = 0;
    std::uint8_t m_small[8] = {};     // storage for tiny idle buffers
};

} // namespace zfm
