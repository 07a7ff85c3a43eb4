#include "diagnostics/minidump_writer.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace halvo::diagnostics {
namespace {

// Stream types and constants of the minidump layout.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kLinuxMapsStream = 0x47670009;
constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextFull = kContextAmd64 | 0x1 | 0x2 | 0x4 | 0x8;  // control, integer, segments, fp
constexpr uint32_t kCodeViewElfSignature = 0x4270454c;                    // "LEpB": ELF build id follows
constexpr size_t kContextBytes = 1232;
constexpr size_t kStreamCount = 7;
constexpr size_t kRedZone = 128;
constexpr size_t kMaxBuildId = 64;

constexpr uint64_t kPage = 4096;

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Sequential writer that keeps the file offset (the RVA of what comes next).
struct Output {
  int fd;
  uint32_t pos = 0;
  bool ok = true;

  uint32_t write(const void* data, size_t size) {
    const uint32_t at = pos;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    while (ok && left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    pos += static_cast<uint32_t>(size);
    return at;
  }
  void pad4() {
    static const uint8_t zeros[4] = {};
    if (pos % 4 != 0) write(zeros, 4 - pos % 4);
  }
  // A length-prefixed UTF-16 string (the layout's MINIDUMP_STRING) from UTF-8 bytes.
  uint32_t writeString(const char* text, size_t length) {
    pad4();
    const uint32_t at = pos;
    uint16_t units[512];
    size_t count = 0;
    for (size_t i = 0; i < length && count + 2 < 512;) {
      const uint8_t c = static_cast<uint8_t>(text[i]);
      uint32_t cp = c;
      size_t extra = 0;
      if (c >= 0xf0) {
        cp = c & 0x07;
        extra = 3;
      } else if (c >= 0xe0) {
        cp = c & 0x0f;
        extra = 2;
      } else if (c >= 0xc0) {
        cp = c & 0x1f;
        extra = 1;
      }
      ++i;
      for (size_t k = 0; k < extra && i < length; ++k, ++i) cp = (cp << 6) | (static_cast<uint8_t>(text[i]) & 0x3f);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        units[count++] = static_cast<uint16_t>(0xd800 + (cp >> 10));
        units[count++] = static_cast<uint16_t>(0xdc00 + (cp & 0x3ff));
      } else {
        units[count++] = static_cast<uint16_t>(cp);
      }
    }
    uint8_t size[4];
    put32(size, static_cast<uint32_t>(count * 2));
    write(size, 4);
    units[count++] = 0;
    write(units, count * 2);
    return at;
  }
};

// The register context of the layout for x86-64 (the Windows CONTEXT record).
void fillContext(uint8_t* ctx, const ucontext_t* uc) {
  std::memset(ctx, 0, kContextBytes);
  put32(ctx + 48, kContextFull);
  if (uc == nullptr) return;
  const greg_t* g = uc->uc_mcontext.gregs;
  const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  put16(ctx + 56, static_cast<uint16_t>(csgsfs & 0xffff));          // cs
  put16(ctx + 64, static_cast<uint16_t>((csgsfs >> 16) & 0xffff));  // gs
  put16(ctx + 62, static_cast<uint16_t>((csgsfs >> 32) & 0xffff));  // fs
  put32(ctx + 68, static_cast<uint32_t>(g[REG_EFL]));
  const int order[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  for (int i = 0; i < 16; ++i) put64(ctx + 120 + 8 * i, static_cast<uint64_t>(g[order[i]]));
  put64(ctx + 248, static_cast<uint64_t>(g[REG_RIP]));
  if (uc->uc_mcontext.fpregs != nullptr) {
    put32(ctx + 52, uc->uc_mcontext.fpregs->mxcsr);
    static_assert(sizeof(*uc->uc_mcontext.fpregs) == 512, "fxsave area");
    std::memcpy(ctx + 256, uc->uc_mcontext.fpregs, 512);
  }
}

bool parseHex(const char*& p, const char* end, uint64_t* value) {
  uint64_t v = 0;
  const char* start = p;
  for (; p < end; ++p) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *value = v;
  return p != start;
}

void skipField(const char*& p, const char* end) {
  while (p < end && *p != ' ') ++p;
  while (p < end && *p == ' ') ++p;
}

// The GNU build id of the ELF image mapped at `base`; its length, 0 when there is none.
size_t readBuildId(uint64_t base, uint8_t* out) {
  Elf64_Ehdr header;
  if (safeReadMemory(base, &header, sizeof(header)) != sizeof(header)) return 0;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return 0;
  if (header.e_phnum == 0 || header.e_phnum > 64 || header.e_phentsize != sizeof(Elf64_Phdr)) return 0;
  Elf64_Phdr phdrs[64];
  const size_t bytes = header.e_phnum * sizeof(Elf64_Phdr);
  if (safeReadMemory(base + header.e_phoff, phdrs, bytes) != bytes) return 0;
  uint64_t minVaddr = UINT64_MAX;
  for (int i = 0; i < header.e_phnum; ++i) {
    if (phdrs[i].p_type == PT_LOAD && phdrs[i].p_vaddr < minVaddr) minVaddr = phdrs[i].p_vaddr;
  }
  if (minVaddr == UINT64_MAX) return 0;
  const uint64_t bias = base - (minVaddr & ~(kPage - 1));
  for (int i = 0; i < header.e_phnum; ++i) {
    if (phdrs[i].p_type != PT_NOTE) continue;
    uint8_t notes[4096];
    const size_t size = phdrs[i].p_memsz < sizeof(notes) ? phdrs[i].p_memsz : sizeof(notes);
    const size_t got = safeReadMemory(bias + phdrs[i].p_vaddr, notes, size);
    size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= got) {
      Elf64_Nhdr note;
      std::memcpy(&note, notes + at, sizeof(note));
      const size_t nameAt = at + sizeof(note);
      const size_t descAt = nameAt + ((note.n_namesz + 3) & ~3u);
      const size_t next = descAt + ((note.n_descsz + 3) & ~3u);
      if (next > got) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes + nameAt, "GNU", 4) == 0) {
        const size_t length = note.n_descsz < kMaxBuildId ? note.n_descsz : kMaxBuildId;
        std::memcpy(out, notes + descAt, length);
        return length;
      }
      at = next;
    }
  }
  return 0;
}

}  // namespace

size_t safeReadMemory(uint64_t address, void* out, size_t size) {
  size_t done = 0;
  const pid_t self = getpid();
  while (done < size) {
    const uint64_t at = address + done;
    const size_t inPage = static_cast<size_t>(kPage - at % kPage);
    const size_t chunk = size - done < inPage ? size - done : inPage;
    iovec local{static_cast<char*>(out) + done, chunk};
    iovec remote{reinterpret_cast<void*>(at), chunk};
    const ssize_t n = process_vm_readv(self, &local, 1, &remote, 1, 0);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < chunk) break;
  }
  return done;
}

bool ProcessMaps::read() {
  textLength_ = 0;
  moduleCount_ = 0;
  regionCount_ = 0;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (textLength_ < kTextBytes) {
    const ssize_t n = ::read(fd, text_ + textLength_, kTextBytes - textLength_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    textLength_ += static_cast<size_t>(n);
  }
  close(fd);
  parse();
  return textLength_ > 0;
}

void ProcessMaps::parse() {
  const char* p = text_;
  const char* const end = text_ + textLength_;
  while (p < end) {
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lineEnd == nullptr) lineEnd = end;
    const char* q = p;
    uint64_t start = 0;
    uint64_t stop = 0;
    uint64_t offset = 0;
    if (parseHex(q, lineEnd, &start) && q < lineEnd && *q == '-' && parseHex(++q, lineEnd, &stop)) {
      while (q < lineEnd && *q == ' ') ++q;
      const bool readable = q < lineEnd && *q == 'r';
      skipField(q, lineEnd);  // permissions
      parseHex(q, lineEnd, &offset);
      while (q < lineEnd && *q == ' ') ++q;
      skipField(q, lineEnd);  // device
      skipField(q, lineEnd);  // inode
      const char* path = q;
      const size_t pathLength = static_cast<size_t>(lineEnd - q);
      if (regionCount_ < kMaxRegions) regions_[regionCount_++] = {start, stop, readable};
      if (pathLength > 0 && path[0] == '/') {
        Module* last = moduleCount_ > 0 ? &modules_[moduleCount_ - 1] : nullptr;
        if (last != nullptr && last->pathLength == pathLength && std::memcmp(last->path, path, pathLength) == 0 &&
            offset != 0) {
          last->end = stop;
        } else if (offset == 0 && moduleCount_ < kMaxModules) {
          modules_[moduleCount_++] = {start, stop, path, pathLength};
        }
      }
    }
    p = lineEnd + 1;
  }
}

const ProcessMaps::Module* ProcessMaps::moduleAt(uint64_t address) const {
  for (size_t i = 0; i < moduleCount_; ++i) {
    if (address >= modules_[i].base && address < modules_[i].end) return &modules_[i];
  }
  return nullptr;
}

const ProcessMaps::Region* ProcessMaps::regionAt(uint64_t address) const {
  for (size_t i = 0; i < regionCount_; ++i) {
    if (regions_[i].readable && address >= regions_[i].start && address < regions_[i].end) return &regions_[i];
  }
  return nullptr;
}

const ProcessMaps::Region* ProcessMaps::regionAbove(uint64_t address) const {
  const Region* best = nullptr;
  for (size_t i = 0; i < regionCount_; ++i) {
    if (regions_[i].readable && regions_[i].start > address && (best == nullptr || regions_[i].start < best->start)) {
      best = &regions_[i];
    }
  }
  return best;
}

bool MinidumpWriter::write(int fd, const MinidumpCrash& crash, const ProcessMaps& maps,
                           const MinidumpSystemFacts& facts) {
  Output out{fd};
  // Header and directory first, filled in at the end.
  uint8_t head[32 + kStreamCount * 12] = {};
  out.write(head, sizeof(head));
  uint8_t* dir = head + 32;
  size_t streams = 0;
  auto addStream = [&](uint32_t type, uint32_t rva, uint32_t size) {
    put32(dir + streams * 12, type);
    put32(dir + streams * 12 + 4, size);
    put32(dir + streams * 12 + 8, rva);
    ++streams;
  };

  // Thread context.
  uint8_t context[kContextBytes];
  fillContext(context, crash.context);
  out.pad4();
  const uint32_t contextRva = out.write(context, sizeof(context));

  // Stack: from below the red zone up to 64 KiB, within readable memory.
  uint64_t stackStart = 0;
  size_t stackSize = 0;
  if (crash.context != nullptr) {
    const uint64_t sp = static_cast<uint64_t>(crash.context->uc_mcontext.gregs[REG_RSP]);
    uint64_t from = sp > kRedZone ? sp - kRedZone : 0;
    const ProcessMaps::Region* region = maps.regionAt(from);
    if (region == nullptr) region = maps.regionAt(sp);
    if (region == nullptr) {
      // An overflowed stack: the pointer sits in the guard gap below the mapping.
      region = maps.regionAbove(sp);
      if (region != nullptr && region->start - sp > kStackBytes) region = nullptr;
    }
    if (region != nullptr) {
      if (from < region->start) from = region->start;
      uint64_t to = from + kStackBytes;
      if (to > region->end) to = region->end;
      stackSize = safeReadMemory(from, stack_, static_cast<size_t>(to - from));
      stackStart = from;
    }
  }
  const uint32_t stackRva = out.write(stack_, stackSize);

  // Thread list: the crashing thread only.
  {
    uint8_t list[4 + 48] = {};
    put32(list, 1);
    uint8_t* t = list + 4;
    put32(t, static_cast<uint32_t>(crash.tid));
    put64(t + 24, stackStart);
    put32(t + 32, static_cast<uint32_t>(stackSize));
    put32(t + 36, stackRva);
    put32(t + 40, kContextBytes);
    put32(t + 44, contextRva);
    out.pad4();
    addStream(kThreadListStream, out.write(list, sizeof(list)), sizeof(list));
  }

  // Memory list: the stack.
  {
    uint8_t list[4 + 16] = {};
    put32(list, stackSize > 0 ? 1 : 0);
    put64(list + 4, stackStart);
    put32(list + 12, static_cast<uint32_t>(stackSize));
    put32(list + 16, stackRva);
    const uint32_t size = stackSize > 0 ? sizeof(list) : 4;
    addStream(kMemoryListStream, out.write(list, size), size);
  }

  // Exception.
  {
    uint8_t ex[168] = {};
    put32(ex, static_cast<uint32_t>(crash.tid));
    put32(ex + 8, static_cast<uint32_t>(crash.signo));
    put32(ex + 12, static_cast<uint32_t>(crash.sigCode));
    put64(ex + 24, crash.faultAddress);
    put32(ex + 160, kContextBytes);
    put32(ex + 164, contextRva);
    addStream(kExceptionStream, out.write(ex, sizeof(ex)), sizeof(ex));
  }

  // System info with the kernel description as its service-pack text.
  {
    const uint32_t csdRva = out.writeString(facts.description, strnlen(facts.description, sizeof(facts.description)));
    uint8_t info[56] = {};
    put16(info, kArchitectureAmd64);
    put16(info + 2, 6);
    info[6] = facts.processorCount;
    info[7] = 1;  // workstation
    put32(info + 8, facts.majorVersion);
    put32(info + 12, facts.minorVersion);
    put32(info + 16, facts.buildNumber);
    put32(info + 20, kPlatformLinux);
    put32(info + 24, csdRva);
    out.pad4();
    addStream(kSystemInfoStream, out.write(info, sizeof(info)), sizeof(info));
  }

  // Misc info: the process id.
  {
    uint8_t misc[24] = {};
    put32(misc, sizeof(misc));
    put32(misc + 4, 1);  // process id present
    put32(misc + 8, static_cast<uint32_t>(crash.pid));
    addStream(kMiscInfoStream, out.write(misc, sizeof(misc)), sizeof(misc));
  }

  // Modules: names and build-id records first, then the list that points at them.
  {
    const size_t count = maps.moduleCount();
    static uint32_t nameRva[ProcessMaps::kMaxModules];
    static uint32_t cvRva[ProcessMaps::kMaxModules];
    static uint32_t cvSize[ProcessMaps::kMaxModules];
    for (size_t i = 0; i < count; ++i) {
      const ProcessMaps::Module& m = maps.module(i);
      nameRva[i] = out.writeString(m.path, m.pathLength);
      uint8_t cv[4 + kMaxBuildId];
      put32(cv, kCodeViewElfSignature);
      const size_t idLength = readBuildId(m.base, cv + 4);
      cvSize[i] = idLength > 0 ? static_cast<uint32_t>(4 + idLength) : 0;
      out.pad4();
      cvRva[i] = idLength > 0 ? out.write(cv, cvSize[i]) : 0;
    }
    out.pad4();
    uint8_t countBytes[4];
    put32(countBytes, static_cast<uint32_t>(count));
    const uint32_t listRva = out.write(countBytes, 4);
    for (size_t i = 0; i < count; ++i) {
      const ProcessMaps::Module& m = maps.module(i);
      uint8_t mod[108] = {};
      put64(mod, m.base);
      put32(mod + 8, static_cast<uint32_t>(m.end - m.base));
      put32(mod + 20, nameRva[i]);
      put32(mod + 24, 0xfeef04bd);  // fixed file info signature
      put32(mod + 76, cvSize[i]);
      put32(mod + 80, cvRva[i]);
      out.write(mod, sizeof(mod));
    }
    addStream(kModuleListStream, listRva, static_cast<uint32_t>(4 + count * 108));
  }

  // The memory map as text.
  addStream(kLinuxMapsStream, out.write(maps.text(), maps.textLength()), static_cast<uint32_t>(maps.textLength()));

  put32(head, kSignature);
  put32(head + 4, kVersion);
  put32(head + 8, static_cast<uint32_t>(streams));
  put32(head + 12, 32);
  if (!out.ok) return false;
  size_t written = 0;
  while (written < sizeof(head)) {
    const ssize_t n = pwrite(fd, head + written, sizeof(head) - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace halvo::diagnostics
