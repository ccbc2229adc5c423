// Whether some socket is bound to a UDP port, read from the kernel's table (Linux) without
// binding one, which could take the port from the program being watched.
#pragma once
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

inline bool IsUdpPortHeld(unsigned nPort) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  char szPort[8];
  std::snprintf(szPort, sizeof szPort, ":%04X", nPort);
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, szPort) == 0) return true;
  }
  return false;
}
