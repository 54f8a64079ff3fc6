// The BIOS ROM segment and the lent blocks.  Lent blocks get segments from
// 8000h up, one per block, offset 0, so an address resolves by a short scan.
#include "platform/bios/memory.h"

#include <array>

namespace {

struct LentBlock {
  // Null marks a free slot, so a block to be lent must not be null.
  std::uint8_t* host = nullptr;
  std::size_t size = 0;
  std::uint16_t segment = 0;
};

constexpr std::uint16_t kFirstLentSegment = 0x8000;
constexpr std::size_t kMaxLent = 8;

std::array<LentBlock, kMaxLent> lent{};

struct BiosRom {
  std::array<std::uint8_t, 0x10000> bytes{};
  bool configTable = true;
};

BiosRom MakeRom(std::uint8_t model, std::uint8_t submodel, bool configTable) {
  BiosRom rom;
  // Offsets not written below read FFh, the same as PeekByte gives where nothing lies.
  rom.bytes.fill(0xFF);
  rom.bytes[kBiosModelOffset] = model;
  // The system configuration table: its length (8), model, submodel, BIOS
  // revision, then feature bytes.
  std::array<std::uint8_t, 10> table = {8, 0, model, submodel, 0, 0x70, 0, 0, 0, 0};
  // The length word leaves itself out: 2 + 8 = 10 bytes, E6F5h to E6FEh.
  for (std::size_t i = 0; i < table.size(); ++i) rom.bytes[kBiosConfigOffset + i] = table[i];
  // Only the flag changes; the table bytes are in the ROM either way.
  rom.configTable = configTable;
  return rom;
}

BiosRom rom = MakeRom(0xFC, 0x01, true);

}  // namespace

// Keeps the pointer, not a copy, so the block must outlive the loan. With all eight slots taken
// the result is 0:0, which FarResolve maps to nothing.
FarAddress FarLend(void* block, std::size_t size) {
  for (std::size_t i = 0; i < kMaxLent; ++i) {
    if (lent[i].host == nullptr) {
      lent[i] = {static_cast<std::uint8_t*>(block), size, static_cast<std::uint16_t>(kFirstLentSegment + i)};
      return {lent[i].segment, 0};
    }
  }
  return {0, 0};
}

// Matches on the segment alone. The freed segment goes to a later loan, so an old address may then
// reach another block.
void FarForget(FarAddress address) {
  for (LentBlock& block : lent) {
    if (block.host != nullptr && block.segment == address.segment) block = LentBlock{};
  }
}

std::uint8_t* FarResolve(FarAddress address, std::size_t size) {
  if (address.segment == kBiosSegment) {
    // Widened so the sum cannot wrap at 16 bits: FFFEh + 2 = 10000h fits, FFFFh + 2 does not.
    if (static_cast<std::size_t>(address.offset) + size > rom.bytes.size()) return nullptr;
    return rom.bytes.data() + address.offset;
  }
  for (LentBlock& block : lent) {
    // Segments are compared exactly, never turned into linear addresses: 8000:0010 and 8001:0000
    // stay different blocks.
    if (block.host != nullptr && block.segment == address.segment && address.offset + size <= block.size) {
      return block.host + address.offset;
    }
  }
  return nullptr;
}

std::uint8_t PeekByte(std::uint16_t segment, std::uint16_t offset) {
  std::uint8_t* p = FarResolve({segment, offset}, 1);
  return p == nullptr ? 0xFF : *p;
}

void BiosSetModel(std::uint8_t model, std::uint8_t submodel, bool configTable) {
  // Overwrites the whole ROM in place, including bytes changed through a FarResolve pointer; lent
  // blocks are untouched.
  rom = MakeRom(model, submodel, configTable);
}

void BiosReset() { BiosSetModel(0xFC, 0x01, true); }

bool BiosHasConfigTable() { return rom.configTable; }
