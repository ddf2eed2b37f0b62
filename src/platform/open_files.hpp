// The process's limit of open descriptors, and room for them in its descriptor table.
#pragma once

namespace halyx::platform {

// Raises the soft limit of open descriptors to the hard limit. Every client connection holds a
// descriptor, and a request waiting on an outside service holds a second one; the usual soft
// default (1,024) would refuse connections long before the server is busy. Returns the limit
// now in force (-1 when unlimited or unknown).
long raiseOpenFileLimit();

// The most descriptors reserveDescriptorTable makes room for up front (about 0.5 MiB of kernel
// memory); a table grown past it grows by doubling again, a rare step at that size.
constexpr long kReservedDescriptors = 65536;

// Grows the kernel's descriptor table of this process to hold `count` descriptors (at most
// kReservedDescriptors, and below `limit` as raiseOpenFileLimit returned it), so that accepting
// a connection never has to grow it. The kernel grows the table by doubling as descriptors are
// opened, and in a process with several threads each growth waits for an RCU grace period: tens
// of milliseconds inside accept(), at 256, 512, 1,024, ... open descriptors, during which the
// I/O thread that accepts serves nobody. Done once at start-up, the wait happens once, before
// any client connects. The table never shrinks. Returns the number of descriptors it now holds
// at least.
long reserveDescriptorTable(long limit, long count = kReservedDescriptors);

}  // namespace halyx::platform
