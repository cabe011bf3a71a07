#pragma once

// What the fuzz targets share: how an input is laid out (a byte of choices,
// then the bytes the program is handed), a scratch folder for inputs that the
// program reads as files, and the one way a target says it found a fault.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace veltrano::fuzz
{

// An input: its first byte chooses how the rest is handed over (a datagram
// or a stream, the size shown, ...); the rest is what a stranger sent.
struct FuzzInput {
    std::uint8_t choices = 0;
    QByteArray rest;

    FuzzInput(const std::uint8_t *data, std::size_t size);
    bool empty() const { return rest.isEmpty(); }
    // Takes `count` bytes off the front of the rest as a little-endian number.
    std::uint32_t takeNumber(int count);
};

// The lengths a stream arrives in, as a peer's writes and the network cut
// it: 1 to `longest`, mostly no more than `usually`, drawn from `seed`, the
// same for the same input.
class PieceLengths
{
public:
    PieceLengths(std::uint32_t seed, qsizetype longest, qsizetype usually = 16)
        : m_state(seed * 2654435761U + 1U), m_longest(longest), m_usually(usually)
    {
    }
    qsizetype next();

private:
    std::uint32_t m_state;
    qsizetype m_longest;
    qsizetype m_usually;
};

// A folder of this process's own, removed at its end, for inputs that the
// program reads from a file. In memory (/dev/shm) where the system has it.
QString scratchFolder();
// Writes the bytes as the file `name` of the scratch folder; its path.
QString scratchFile(const QString &name, const QByteArray &bytes);

// A fault: the program broke a promise of its own on this input. Said on
// stderr and ended as a crash, so that the fuzzer keeps the input.
[[noreturn]] void finding(const char *what, const QString &detail = {});

} // namespace veltrano::fuzz
