// Network addresses in the Linux port map: a line may map COM n to rfc2217:// or tcp://, and a
// wrong address is a bad line with its reason, like a wrong path.
#include <gtest/gtest.h>

#include "portmap/port_map.h"

namespace qx {
namespace {

TEST(PortMapAddressTest, AddressLinesMapAndWrongOnesAreBadLines) {
  TPortMap map;
  ParsePortMap("COM5 = rfc2217://127.0.0.1:2217\n"
               "com6=tcp://[::1]:7000\n"
               "COM7 = rfc2217://box:\n"
               "COM8 = rfc2217://box:99999\n"
               "COM9 = box:2217\n",
               "ports.conf", map);
  ASSERT_NE(map.Find(5), nullptr);
  EXPECT_EQ(map.Find(5)->path, "rfc2217://127.0.0.1:2217");
  ASSERT_NE(map.Find(6), nullptr);
  EXPECT_EQ(map.Find(6)->path, "tcp://[::1]:7000");
  EXPECT_EQ(map.Find(7), nullptr);
  EXPECT_EQ(map.Find(8), nullptr);
  EXPECT_EQ(map.Find(9), nullptr);
  ASSERT_EQ(map.problems.size(), 3u);
  EXPECT_EQ(map.problems[0].Describe(), "ports.conf:3: the network address of COM7 is wrong (no port): 'rfc2217://box:'");
  EXPECT_EQ(map.problems[1].Describe(),
            "ports.conf:4: the network address of COM8 is wrong (a port out of range (1 to 65535)): 'rfc2217://box:99999'");
  EXPECT_EQ(map.problems[2].Describe(), "ports.conf:5: the path of COM9 must be absolute: 'box:2217'");
}

}  // namespace
}  // namespace qx
