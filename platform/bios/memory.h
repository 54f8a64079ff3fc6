// Real-mode memory as the programs of the PC saw it: blocks reached by a
// segment and an offset.  Two kinds exist here: the BIOS ROM (segment F000h,
// with the machine's model byte at F000:FFFE and its configuration table),
// and blocks of the program's own that it lends an address for the length
// of a software-interrupt call that takes ES:DI (the FOSSIL information
// block).
#pragma once

#include <cstddef>
#include <cstdint>

struct FarAddress {
  std::uint16_t segment = 0;
  std::uint16_t offset = 0;
};

constexpr std::uint16_t kBiosSegment = 0xF000;
constexpr std::uint16_t kBiosModelOffset = 0xFFFE;
constexpr std::uint16_t kBiosConfigOffset = 0xE6F5;

// Gives a block of the program a real-mode address until FarForget.
FarAddress FarLend(void* block, std::size_t size);
void FarForget(FarAddress address);
// The host memory behind a real-mode address for `size` bytes, or nullptr
// when nothing lies there.
std::uint8_t* FarResolve(FarAddress address, std::size_t size);

// Reads a byte of real-mode memory (0xFF where nothing lies).
std::uint8_t PeekByte(std::uint16_t segment, std::uint16_t offset);

// The BIOS's machine identification: AT class by default (model FCh,
// submodel 01h); tests can make the machine another model.
void BiosSetModel(std::uint8_t model, std::uint8_t submodel, bool configTable = true);
void BiosReset();
// Whether INT 15h function C0h answers with the configuration table.
bool BiosHasConfigTable();
