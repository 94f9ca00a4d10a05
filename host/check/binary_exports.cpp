// SPDX-License-Identifier: MIT
#include "binary_exports.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

namespace orbitshade::check {

namespace {

// Longest symbol name read; anything longer is cut, not followed.
constexpr std::size_t kMaxName = 1024;
// Caps the loop in ReadElf at 1048576 symbols, since the table size it counts from is the file's
// own claim.
constexpr std::uint64_t kMaxSymbols = 1u << 20;
// PE ordinals are 16 bits wide.
constexpr std::uint32_t kMaxPeExports = 1u << 16;

// Past kMaxListedExports the symbol is dropped but still counted, so JudgeExports can give the
// full number of extras while memory stays bounded.
void Add(ImageInfo &image, ExportedSymbol symbol) {
  if (image.exports.size() < kMaxListedExports)
    image.exports.push_back(std::move(symbol));
  else
    ++image.unlisted;
}

// A bounds-checked view of the file that all the readers share. It does not own the data, which
// must outlive it. Get and Text check their own range; a caller that dereferences Get's result
// without a test has to have called Has over that range first.
class Bytes {
public:
  explicit Bytes(std::span<const unsigned char> data) : data_(data) {}
  std::size_t size() const { return data_.size(); }
  bool Has(std::uint64_t offset, std::uint64_t length) const {
    // Compared by subtraction because offset + length could wrap around 64 bits. The first test
    // keeps the subtraction from going below zero: with 100 bytes, offset 90 and length 20, 90 <=
    // 100 holds but 20 <= 10 does not.
    return offset <= data_.size() && length <= data_.size() - offset;
  }
  // Little-endian integers; nullopt past the end.
  template <typename T> std::optional<T> Get(std::uint64_t offset) const {
    if (!Has(offset, sizeof(T)))
      return std::nullopt;
    T v = 0;
    // Runs from the highest byte down, so the result does not depend on the host's byte order:
    // bytes 50 45 00 00 give 0x00004550.
    for (std::size_t i = sizeof(T); i-- > 0;)
      v = static_cast<T>((v << 8) | data_[offset + i]);
    return v;
  }
  // A NUL-terminated string within [offset, end).
  std::optional<std::string> Text(std::uint64_t offset, std::uint64_t end) const {
    // The given end comes from file fields or is the file size, so it is cut to the data before
    // anything is read.
    end = std::min<std::uint64_t>(end, data_.size());
    if (offset >= end)
      return std::nullopt;
    const auto *begin = reinterpret_cast<const char *>(data_.data() + offset);
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, kMaxName));
    // The terminator has to lie within `room`, at most kMaxName bytes. Without one there the
    // result is nullopt, which the export readers turn into "(unreadable name)".
    const void *nul = std::memchr(begin, '\0', room);
    if (nul == nullptr)
      return std::nullopt;
    return std::string(begin, static_cast<const char *>(nul));
  }

private:
  std::span<const unsigned char> data_;
};

// ---- ELF ------------------------------------------------------------------

struct ElfLayout {
  bool wide; // ELF64
  std::uint64_t shoff;
  std::uint16_t shentsize, shnum;
};

// One section header in a form common to both ELF classes: the 32-bit fields are widened on
// reading, so later code need not know the class.
struct Section {
  std::uint32_t type;
  std::uint64_t flags, offset, size, entsize;
  std::uint32_t link, info;
};

// Needs l.shentsize to be at least 64 (ELF64) or 40 (ELF32), which ReadElfHeader checks. Headers
// are stepped over by the file's own entry size, so larger entries also work.
std::optional<Section> ReadSection(const Bytes &b, const ElfLayout &l, std::uint64_t index) {
  const std::uint64_t at = l.shoff + index * l.shentsize;
  // This one check covers the unconditional dereferences below: the last field read ends at byte
  // 64 in the wide layout and at byte 40 in the other.
  if (!b.Has(at, l.shentsize))
    return std::nullopt;
  Section s{};
  if (l.wide) {
    s.type = *b.Get<std::uint32_t>(at + 4);
    s.flags = *b.Get<std::uint64_t>(at + 8);
    s.offset = *b.Get<std::uint64_t>(at + 24);
    s.size = *b.Get<std::uint64_t>(at + 32);
    s.link = *b.Get<std::uint32_t>(at + 40);
    s.info = *b.Get<std::uint32_t>(at + 44);
    s.entsize = *b.Get<std::uint64_t>(at + 56);
  } else {
    s.type = *b.Get<std::uint32_t>(at + 4);
    s.flags = *b.Get<std::uint32_t>(at + 8);
    s.offset = *b.Get<std::uint32_t>(at + 16);
    s.size = *b.Get<std::uint32_t>(at + 20);
    s.link = *b.Get<std::uint32_t>(at + 24);
    s.info = *b.Get<std::uint32_t>(at + 28);
    s.entsize = *b.Get<std::uint32_t>(at + 36);
  }
  return s;
}

const char *MachineName(std::uint16_t machine) {
  switch (machine) {
  case EM_386:
    return "i386";
  case EM_X86_64:
    return "x86-64";
  case EM_AARCH64:
    return "AArch64";
  case EM_ARM:
    return "ARM";
  case EM_RISCV:
    return "RISC-V";
  case EM_PPC64:
    return "PowerPC64";
  default:
    return "an unknown machine";
  }
}

// The header's class, machine and type into `image`, and where the section
// headers are when the file is a shared object that can have exports; else
// the problem goes into `image`.
std::optional<ElfLayout> ReadElfHeader(const Bytes &b, ImageInfo &image) {
  // An empty optional compares unequal to any value, so a file too short to hold the class byte
  // falls into the unknown-class branch below.
  const bool wide = b.Get<std::uint8_t>(EI_CLASS) == ELFCLASS64;
  if (!wide && b.Get<std::uint8_t>(EI_CLASS) != ELFCLASS32) {
    image.format = "ELF of an unknown class";
    image.problem = "not a 32- or 64-bit ELF file";
    return std::nullopt;
  }
  // A missing field becomes 0, which names no known machine or type; the format text can then
  // still be built for a truncated file.
  const std::uint16_t machine = b.Get<std::uint16_t>(18).value_or(0);
  const std::uint16_t type = b.Get<std::uint16_t>(16).value_or(0);
  image.format = std::string(wide ? "ELF64 " : "ELF32 ") + MachineName(machine) +
                 (type == ET_DYN ? " shared object" : type == ET_EXEC ? " executable" : " file");
  // Bytes::Get reads little-endian integers alone, so a file of the other byte order is refused
  // before any of its offsets are followed.
  if (b.Get<std::uint8_t>(EI_DATA) != ELFDATA2LSB) {
    image.problem = "a big-endian ELF file";
    return std::nullopt;
  }
  // Class and machine must both match. A 32-bit ELF file for the x86-64 machine, as the x32 ABI
  // uses, stays kOther. The target is set before the checks below, so it is known even when the
  // exports cannot be read.
  if (wide && machine == EM_X86_64)
    image.target = Target::kLinuxX86_64;
  else if (!wide && machine == EM_386)
    image.target = Target::kLinuxI386;
  if (type != ET_DYN) {
    image.problem = "not a shared object";
    return std::nullopt;
  }
  // Up to e_shnum, the last field read.
  if (!b.Has(0, wide ? 62 : 50)) {
    image.problem = "a truncated ELF header";
    return std::nullopt;
  }
  ElfLayout l{};
  l.wide = wide;
  l.shoff = wide ? *b.Get<std::uint64_t>(40) : *b.Get<std::uint32_t>(32);
  l.shentsize = *b.Get<std::uint16_t>(wide ? 58 : 46);
  l.shnum = *b.Get<std::uint16_t>(wide ? 60 : 48);
  // The symbols are found through the section headers, not the program headers, so a file stripped
  // of its section headers ends here.
  if (l.shoff == 0 || l.shnum == 0) {
    image.problem = "no section headers, so its dynamic symbols cannot be read";
    return std::nullopt;
  }
  // ReadSection dereferences fields up to these sizes after checking only shentsize bytes; a
  // smaller entry size would break that.
  if (l.shentsize < (wide ? 64u : 40u)) {
    image.problem = "section headers of an impossible size";
    return std::nullopt;
  }
  return l;
}

// Reads all the headers or gives nullopt. Positions in the vector equal the file's section
// numbers, which the link field and a symbol's shndx rely on as indexes.
std::optional<std::vector<Section>> ReadSections(const Bytes &b, const ElfLayout &l, ImageInfo &image) {
  std::vector<Section> sections;
  for (std::uint64_t i = 0; i < l.shnum; ++i) {
    const std::optional<Section> s = ReadSection(b, l, i);
    if (!s) {
      image.problem = "section headers past the end of the file";
      return std::nullopt;
    }
    sections.push_back(*s);
  }
  return sections;
}

// The pointer goes into `sections`, so it holds only while that vector lives unchanged; nullptr
// when no section has the type.
const Section *FirstOfType(const std::vector<Section> &sections, std::uint32_t type) {
  for (const Section &s : sections)
    if (s.type == type)
      return &s;
  return nullptr;
}

// The dynamic symbols and the names they point into, both within the file.
struct SymbolTable {
  Section symbols;
  // Both are file offsets; a name's offset in the string table is added to `strings`, and
  // `strings_end` stops a name from running into the bytes after the table.
  std::uint64_t strings, strings_end;
};

std::optional<SymbolTable> FindDynamicSymbols(const Bytes &b, const std::vector<Section> &sections,
                                              ImageInfo &image) {
  const Section *dynsym = FirstOfType(sections, SHT_DYNSYM);
  if (dynsym == nullptr) {
    image.problem = "no dynamic symbol table: it exports nothing";
    return std::nullopt;
  }
  // The link is a number from the file, so it is checked before it indexes the vector.
  if (dynsym->link >= sections.size()) {
    image.problem = "a dynamic symbol table without its string table";
    return std::nullopt;
  }
  const Section &strings = sections[dynsym->link];
  // Once this holds, the end offset computed below cannot wrap, and ReadSymbol may dereference
  // entries of the table without further checks.
  if (!b.Has(strings.offset, strings.size) || !b.Has(dynsym->offset, dynsym->size)) {
    image.problem = "dynamic symbols past the end of the file";
    return std::nullopt;
  }
  return SymbolTable{*dynsym, strings.offset, strings.offset + strings.size};
}

// Version definitions name themselves with absolute symbols of their own:
// not exports.
std::set<std::string> VersionNames(const Bytes &b, const std::vector<Section> &sections,
                                   const SymbolTable &table) {
  std::set<std::string> version_names;
  const Section *verdef = FirstOfType(sections, SHT_GNU_verdef);
  if (verdef == nullptr || !b.Has(verdef->offset, verdef->size))
    return version_names;
  // Walks the chain of definitions. Each record holds two distances counted from its own start: to
  // its first name entry and to the next record. With a record at 1000, aux 20 and next 28, the
  // name offset is read at 1020 and the next record at 1028. Only the first name entry is used, as
  // it names the definition itself; later ones name its parents.
  std::uint64_t at = verdef->offset;
  // The count is the file's claim, so a fixed limit bounds the walk as well. `next` is unsigned,
  // so the walk never goes backwards.
  for (std::uint32_t n = 0; n < verdef->info && n < 1024; ++n) {
    const auto aux = b.Get<std::uint32_t>(at + 12);
    const auto next = b.Get<std::uint32_t>(at + 16);
    // A record cut off by the end of the file ends the walk; names gathered so far are kept.
    if (!aux || !next)
      break;
    if (const auto name_at = b.Get<std::uint32_t>(at + *aux))
      if (auto name = b.Text(table.strings + *name_at, table.strings_end))
        version_names.insert(*name);
    // Zero marks the last record; going on would read the same one again.
    if (*next == 0)
      break;
    at += *next;
  }
  return version_names;
}

struct ElfSymbol {
  std::uint32_t name_at;
  std::uint8_t info, other;
  std::uint16_t shndx;
  std::uint64_t size;
};

// Symbol `at`, which the table's bounds hold.
ElfSymbol ReadSymbol(const Bytes &b, bool wide, std::uint64_t at) {
  // The two classes order the fields differently: ELF64 puts info, other and shndx before the
  // size, ELF32 after it, so the offsets cannot be derived from one another.
  ElfSymbol s{};
  s.name_at = *b.Get<std::uint32_t>(at);
  if (wide) {
    s.info = *b.Get<std::uint8_t>(at + 4);
    s.other = *b.Get<std::uint8_t>(at + 5);
    s.shndx = *b.Get<std::uint16_t>(at + 6);
    s.size = *b.Get<std::uint64_t>(at + 16);
  } else {
    s.size = *b.Get<std::uint32_t>(at + 8);
    s.info = *b.Get<std::uint8_t>(at + 12);
    s.other = *b.Get<std::uint8_t>(at + 13);
    s.shndx = *b.Get<std::uint16_t>(at + 14);
  }
  return s;
}

// The export a symbol makes, if it makes one.
std::optional<ExportedSymbol> ExportOf(const Bytes &b, const ElfSymbol &s, const SymbolTable &table,
                                       const std::vector<Section> &sections,
                                       const std::set<std::string> &version_names) {
  // The info byte packs the binding above the type: 0x12 is binding 1, STB_GLOBAL, and type 2,
  // STT_FUNC.
  const unsigned bind = s.info >> 4, kind = s.info & 0xf, visibility = s.other & 0x3;
  // An undefined symbol is an import. Local symbols and those of hidden or internal visibility
  // cannot be bound to from another library, so they are no exports either.
  if (s.shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) ||
      (visibility != STV_DEFAULT && visibility != STV_PROTECTED))
    return std::nullopt;
  // A symbol whose name cannot be read is kept under a placeholder, so that JudgeExports still
  // sees it as an extra export.
  std::string name = b.Text(table.strings + s.name_at, table.strings_end).value_or("(unreadable name)");
  // Both conditions are needed: an absolute symbol with another name is a real export, and so is
  // an ordinary symbol that shares a version's name.
  if (s.shndx == SHN_ABS && version_names.count(name))
    return std::nullopt;
  // Data is the starting assumption; the type, or for an untyped symbol its section, may change it
  // below.
  ExportedSymbol symbol{std::move(name), ExportedSymbol::Kind::kData, s.size};
  if (kind == STT_FUNC || kind == STT_GNU_IFUNC)
    symbol.kind = ExportedSymbol::Kind::kCode;
  else if (kind == STT_TLS)
    symbol.kind = ExportedSymbol::Kind::kThreadLocal;
  else if (kind == STT_NOTYPE && s.shndx < sections.size() && (sections[s.shndx].flags & SHF_EXECINSTR))
    symbol.kind = ExportedSymbol::Kind::kCode;
  return symbol;
}

// Each step needs the one before it and, when it fails, leaves its reason in image.problem, so
// this function just returns. The format and target found by then stay in `image`.
void ReadElf(const Bytes &b, ImageInfo &image) {
  const std::optional<ElfLayout> layout = ReadElfHeader(b, image);
  if (!layout)
    return;
  const std::optional<std::vector<Section>> sections = ReadSections(b, *layout, image);
  if (!sections)
    return;
  const std::optional<SymbolTable> table = FindDynamicSymbols(b, *sections, image);
  if (!table)
    return;
  const std::set<std::string> version_names = VersionNames(b, *sections, *table);
  // The entry size follows from the class, 24 or 16 bytes. The division drops a partial entry at
  // the end: 100 bytes of ELF64 symbols count as 4.
  const std::uint64_t entsize = layout->wide ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
  const std::uint64_t count = std::min<std::uint64_t>(table->symbols.size / entsize, kMaxSymbols);
  // Entry 0 of an ELF symbol table is the reserved null symbol.
  for (std::uint64_t i = 1; i < count; ++i) {
    const ElfSymbol symbol = ReadSymbol(b, layout->wide, table->symbols.offset + i * entsize);
    if (std::optional<ExportedSymbol> e = ExportOf(b, symbol, *table, *sections, version_names))
      Add(image, std::move(*e));
  }
}

// ---- PE -------------------------------------------------------------------

struct PeSection {
  // Addresses are relative to the loaded image, while raw_offset is a place in the file;
  // FileOffset converts between the two.
  std::uint32_t virtual_size, virtual_address, raw_size, raw_offset, characteristics;
};

constexpr std::uint32_t kScnCode = 0x00000020;
constexpr std::uint32_t kScnExecute = 0x20000000;

// Turns an image-relative address into a file offset. For a section at 0x2000 with virtual size
// 0x300, raw size 0x200 and raw offset 0x400, address 0x2010 gives 0x410, while 0x2250 gives
// nullopt. The result is not checked against the file's size, so callers do that. `*in` is left
// untouched when no section holds the address, so it must be initialised.
std::optional<std::uint64_t> FileOffset(const std::vector<PeSection> &sections, std::uint32_t rva,
                                        const PeSection **in = nullptr) {
  for (const PeSection &s : sections) {
    // Either size may be the larger: raw data is padded to the file's alignment, and zero-filled
    // data takes no room in the file.
    const std::uint64_t span = std::max(s.virtual_size, s.raw_size);
    if (rva >= s.virtual_address && rva - s.virtual_address < span) {
      // Set before the test for file bytes, since ReadPe needs the section of an uninitialised
      // variable too, though that has no file offset.
      if (in != nullptr)
        *in = &s;
      const std::uint64_t delta = rva - s.virtual_address;
      if (delta >= s.raw_size)
        return std::nullopt; // in the section's zero-filled tail
      return s.raw_offset + delta;
    }
  }
  return std::nullopt;
}

// Where a DLL's optional header and section table are.
struct PeLayout {
  bool pe32;
  // optional_end is also where the section table starts.
  std::uint64_t optional_header, optional_end;
  std::uint16_t section_count;
};

// The COFF header's machine and characteristics and the optional header's
// kind into `image`, and the layout when the file is a DLL whose exports
// can be read; else the problem goes into `image` (or it is no PE file).
std::optional<PeLayout> ReadPeHeader(const Bytes &b, ImageInfo &image) {
  const auto lfanew = b.Get<std::uint32_t>(0x3c);
  // The signature "PE" followed by two zero bytes. A DOS program also starts with "MZ", so without
  // the signature the recognition made in ReadImage is taken back, and ReadImage then fills in the
  // format.
  if (!lfanew || b.Get<std::uint32_t>(*lfanew) != 0x00004550u) {
    image.recognised = false;
    return std::nullopt;
  }
  const std::uint64_t coff = *lfanew + 4u;
  const auto machine = b.Get<std::uint16_t>(coff);
  const auto section_count = b.Get<std::uint16_t>(coff + 2);
  const auto optional_size = b.Get<std::uint16_t>(coff + 16);
  const auto characteristics = b.Get<std::uint16_t>(coff + 18);
  const std::uint64_t opt = coff + 20;
  const auto magic = b.Get<std::uint16_t>(opt);
  if (!machine || !section_count || !optional_size || !characteristics || !magic) {
    image.format = "PE file";
    image.problem = "a truncated PE header";
    return std::nullopt;
  }
  // The magic decides the layout of the optional header: 0x10b is PE32, 0x20b PE32+, whose wider
  // fields move the directories further back.
  const bool pe32 = *magic == 0x10b;
  const bool i386 = *machine == 0x14c;
  const bool dll = (*characteristics & 0x2000) != 0;
  image.format = std::string(pe32 ? "PE32 " : *magic == 0x20b ? "PE32+ " : "PE ") +
                 (i386 ? "i386" : *machine == 0x8664 ? "x86-64" : *machine == 0xaa64 ? "ARM64" : "unknown machine") +
                 (dll ? " DLL" : " executable");
  if (pe32 && i386)
    image.target = Target::kWin32;
  if (!dll) {
    image.problem = "not a DLL";
    return std::nullopt;
  }
  if (!pe32 && *magic != 0x20b) {
    image.problem = "an optional header of an unknown kind";
    return std::nullopt;
  }
  return PeLayout{pe32, opt, opt + *optional_size, *section_count};
}

std::optional<std::vector<PeSection>> ReadPeSections(const Bytes &b, const PeLayout &l, ImageInfo &image) {
  std::vector<PeSection> sections;
  for (std::uint32_t i = 0; i < l.section_count; ++i) {
    // The table follows the optional header at its declared size. Entries are 40 bytes; the first
    // 8 hold the section's name, which is not needed.
    const std::uint64_t at = l.optional_end + 40ull * i;
    if (!b.Has(at, 40)) {
      image.problem = "section headers past the end of the file";
      return std::nullopt;
    }
    sections.push_back({*b.Get<std::uint32_t>(at + 8), *b.Get<std::uint32_t>(at + 12),
                        *b.Get<std::uint32_t>(at + 16), *b.Get<std::uint32_t>(at + 20),
                        *b.Get<std::uint32_t>(at + 36)});
  }
  return sections;
}

// The export directory, its tables' counts and places checked against the
// file.
struct ExportDirectory {
  std::uint32_t rva, size; // of the directory: exports inside it are forwarded
  std::uint32_t base, functions, names;
  std::uint64_t functions_at; // valid when there are functions
  std::uint32_t names_rva, ordinals_rva;
};

std::optional<ExportDirectory> ReadExportDirectory(const Bytes &b, const PeLayout &l,
                                                   const std::vector<PeSection> &sections, ImageInfo &image) {
  // The data directories start at byte 96 of a PE32 optional header and 112 of a PE32+ one, with
  // their count in the four bytes before. The export directory is entry 0, so its address and size
  // are the first 8 bytes.
  const std::uint64_t directories = l.optional_header + (l.pe32 ? 96 : 112);
  const auto directory_count = b.Get<std::uint32_t>(l.optional_header + (l.pe32 ? 92 : 108));
  if (!directory_count || *directory_count < 1 || directories + 8 > l.optional_end) {
    image.problem = "no export directory: it exports nothing";
    return std::nullopt;
  }
  const auto dir_rva = b.Get<std::uint32_t>(directories);
  const auto dir_size = b.Get<std::uint32_t>(directories + 4);
  if (!dir_rva || !dir_size || *dir_rva == 0) {
    image.problem = "no export directory: it exports nothing";
    return std::nullopt;
  }
  const std::optional<std::uint64_t> dir = FileOffset(sections, *dir_rva);
  if (!dir || !b.Has(*dir, 40)) {
    image.problem = "an export directory outside the file";
    return std::nullopt;
  }
  ExportDirectory d{};
  d.rva = *dir_rva;
  d.size = *dir_size;
  d.base = *b.Get<std::uint32_t>(*dir + 16);
  d.functions = *b.Get<std::uint32_t>(*dir + 20);
  d.names = *b.Get<std::uint32_t>(*dir + 24);
  const std::uint32_t functions_rva = *b.Get<std::uint32_t>(*dir + 28);
  d.names_rva = *b.Get<std::uint32_t>(*dir + 32);
  d.ordinals_rva = *b.Get<std::uint32_t>(*dir + 36);
  // Checked before SlotNames allocates a string per slot, so a false count cannot ask for billions
  // of them.
  if (d.functions > kMaxPeExports || d.names > kMaxPeExports) {
    image.problem = "an export table of an impossible size";
    return std::nullopt;
  }
  const auto functions_at = FileOffset(sections, functions_rva);
  // With no functions the table's address may be meaningless, so it is only required when there is
  // something to read.
  if (d.functions > 0 && (!functions_at || !b.Has(*functions_at, 4ull * d.functions))) {
    image.problem = "an export address table outside the file";
    return std::nullopt;
  }
  // The 0 can only stand when there are no functions, and then ReadPe's loop reads nothing.
  d.functions_at = functions_at.value_or(0);
  return d;
}

// The names of each export slot, joined by "/" where several name one; a
// name of no slot is listed as it is found.
std::optional<std::vector<std::string>> SlotNames(const Bytes &b, const std::vector<PeSection> &sections,
                                                  const ExportDirectory &d, ImageInfo &image) {
  // Indexed by slot; an empty string marks an export without a name, which ReadPe labels by its
  // ordinal.
  std::vector<std::string> slot_names(d.functions);
  if (d.names == 0)
    return slot_names;
  const auto names_at = FileOffset(sections, d.names_rva);
  const auto ordinals_at = FileOffset(sections, d.ordinals_rva);
  // The two tables run in parallel: name i has a 4-byte address in one and a 2-byte slot number in
  // the other.
  if (!names_at || !ordinals_at || !b.Has(*names_at, 4ull * d.names) || !b.Has(*ordinals_at, 2ull * d.names)) {
    image.problem = "an export name table outside the file";
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < d.names; ++i) {
    const std::uint32_t name_rva = *b.Get<std::uint32_t>(*names_at + 4ull * i);
    // The stored number is an index into the address table, without the ordinal base: with base 1,
    // slot 0 is ordinal 1.
    const std::uint16_t slot = *b.Get<std::uint16_t>(*ordinals_at + 2ull * i);
    const auto name_at = FileOffset(sections, name_rva);
    std::string name = name_at ? b.Text(*name_at, b.size()).value_or("(unreadable name)") : "(unreadable name)";
    // Must come before the vector is indexed. The stray name is still added to the exports, so
    // JudgeExports reports it.
    if (slot >= d.functions) {
      Add(image, {name + " (naming no export)", ExportedSymbol::Kind::kData, 0});
      continue;
    }
    // Names "A" and "B" for one slot become "A/B", in table order. JudgeExports compares whole
    // names, so a joined one matches neither Info nor Total.
    slot_names[slot] = slot_names[slot].empty() ? name : slot_names[slot] + "/" + name;
  }
  return slot_names;
}

// Works like ReadElf, each step stopping with its reason in `image`. Names are gathered per slot
// first, because the address table, not the name table, says which exports exist.
void ReadPe(const Bytes &b, ImageInfo &image) {
  const std::optional<PeLayout> layout = ReadPeHeader(b, image);
  if (!layout)
    return;
  const std::optional<std::vector<PeSection>> sections = ReadPeSections(b, *layout, image);
  if (!sections)
    return;
  const std::optional<ExportDirectory> d = ReadExportDirectory(b, *layout, *sections, image);
  if (!d)
    return;
  const std::optional<std::vector<std::string>> slot_names = SlotNames(b, *sections, *d, image);
  if (!slot_names)
    return;
  for (std::uint32_t slot = 0; slot < d->functions; ++slot) {
    const std::uint32_t rva = *b.Get<std::uint32_t>(d->functions_at + 4ull * slot);
    if (rva == 0)
      continue; // an unused ordinal
    ExportedSymbol symbol;
    symbol.name = (*slot_names)[slot].empty() ? "ordinal " + std::to_string(d->base + slot) : (*slot_names)[slot];
    const PeSection *section = nullptr;
    // Called for the section alone; the offset is of no use here, and may be missing for
    // zero-filled data.
    FileOffset(*sections, rva, &section);
    // A forwarded export's address points at text inside the export directory instead of at code
    // or data. This is tested first because the directory lies in a section too, whose flags would
    // otherwise decide the kind.
    if (rva >= d->rva && rva - d->rva < d->size)
      symbol.kind = ExportedSymbol::Kind::kForwarded;
    else if (section != nullptr && (section->characteristics & (kScnCode | kScnExecute)))
      symbol.kind = ExportedSymbol::Kind::kCode;
    // PE records no size for an export, so size stays 0 and JudgeExports skips its size checks.
    Add(image, std::move(symbol));
  }
}

const char *KindText(ExportedSymbol::Kind kind) {
  switch (kind) {
  case ExportedSymbol::Kind::kData:
    return "data";
  case ExportedSymbol::Kind::kCode:
    return "code";
  case ExportedSymbol::Kind::kThreadLocal:
    return "thread-local data";
  case ExportedSymbol::Kind::kForwarded:
    return "forwarded to another library";
  }
  return "unknown";
}

} // namespace

const char *TargetName(Target target) {
  switch (target) {
  case Target::kLinuxX86_64:
    return "x86-64 Linux";
  case Target::kLinuxI386:
    return "i386 Linux";
  case Target::kWin32:
    return "32-bit Windows";
  case Target::kOther:
    break;
  }
  return "no target of this ABI";
}

// Chooses the reader by the file's first bytes. The result holds copies of the names, so `data`
// need only last for the call.
ImageInfo ReadImage(std::span<const unsigned char> data) {
  const Bytes b(data);
  ImageInfo image;
  // The length check comes first, so an empty or very short file is never compared past its end.
  if (b.Has(0, 4) && std::memcmp(data.data(), ELFMAG, SELFMAG) == 0) {
    image.recognised = true;
    ReadElf(b, image);
  } else if (b.Has(0, 2) && data[0] == 'M' && data[1] == 'Z') {
    image.recognised = true;
    ReadPe(b, image);
  }
  if (!image.recognised)
    image.format = "neither an ELF shared object nor a PE DLL";
  return image;
}

ImageInfo ReadImageFile(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> data;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  // Here `recognised` stays false and `problem` empty; the format text alone says that the file
  // could not be read.
  if (!in || error) {
    ImageInfo image;
    image.format = "an unreadable file";
    return image;
  }
  // A file above the limit is cut rather than refused; offsets into the missing part then fail the
  // bounds checks like those of a truncated file.
  data.resize(static_cast<std::size_t>(std::min(size, kMaxImageBytes)));
  in.read(reinterpret_cast<char *>(data.data()), static_cast<std::streamsize>(data.size()));
  // The file may have shrunk since its size was taken, so the buffer is cut to what was really
  // read; otherwise zeros would pass for file contents.
  data.resize(static_cast<std::size_t>(in.gcount()));
  return ReadImage(data);
}

// Collects all the faults it finds into one detail text instead of stopping at the first, except
// when the exports could not be read at all.
ExportsVerdict JudgeExports(const ImageInfo &image) {
  ExportsVerdict v;
  if (!image.problem.empty()) {
    v.detail = image.problem;
    return v;
  }
  // Size of one Info row: 40 bytes on x86-64 Linux and 20 for any other target. It only serves as
  // a lower bound on Info's size.
  const std::size_t row_bytes = image.target == Target::kLinuxX86_64 ? 40 : 20;
  const ExportedSymbol *info = nullptr, *total = nullptr;
  std::vector<std::string> problems, extra;
  for (const ExportedSymbol &s : image.exports) {
    // Only the first symbol of each name is taken; a second one, such as another version of the
    // same ELF symbol, counts as an extra.
    if (s.name == "Info" && info == nullptr)
      info = &s;
    else if (s.name == "Total" && total == nullptr)
      total = &s;
    else
      extra.push_back(s.name + " (" + KindText(s.kind) + ")");
  }
  if (info == nullptr)
    problems.push_back("Info is not exported");
  else if (info->kind != ExportedSymbol::Kind::kData)
    problems.push_back(std::string("Info is ") + KindText(info->kind) + ", not data");
  else if (info->size != 0 && info->size < row_bytes)
    problems.push_back("Info is " + std::to_string(info->size) + " bytes, less than one " +
                       std::to_string(row_bytes) + "-byte row");
  if (total == nullptr)
    problems.push_back("Total is not exported");
  else if (total->kind != ExportedSymbol::Kind::kData)
    problems.push_back(std::string("Total is ") + KindText(total->kind) + ", not data");
  else if (total->size != 0 && total->size < 4)
    problems.push_back("Total is " + std::to_string(total->size) + " bytes, less than a 32-bit count");
  // Unlisted exports cannot slip by: they exist only once 4096 are listed, and at most two of
  // those are Info and Total.
  if (!extra.empty()) {
    std::string list;
    for (std::size_t i = 0; i < extra.size() && i < 8; ++i)
      list += (i ? ", " : "") + extra[i];
    // The inner minimum keeps the subtraction from wrapping: 3 extras give 3 - 3 = 0, 10 give 10 -
    // 8 = 2. Exports beyond the listed ones are added on top.
    const std::uint64_t more = extra.size() - std::min<std::size_t>(extra.size(), 8) + image.unlisted;
    if (more > 0)
      list += " and " + std::to_string(more) + " more";
    problems.push_back("exports " + list + " beside Info and Total");
  }
  // Independent of `passed`: a library with additional exports fails the check but still has a
  // table that can be read.
  v.has_info_and_total = info != nullptr && total != nullptr &&
                         info->kind == ExportedSymbol::Kind::kData &&
                         total->kind == ExportedSymbol::Kind::kData;
  v.passed = problems.empty();
  if (v.passed) {
    v.detail = "exactly Info and Total, both data";
  } else {
    for (std::size_t i = 0; i < problems.size(); ++i)
      v.detail += (i ? "; " : "") + problems[i];
  }
  return v;
}

} // namespace orbitshade::check
