/*
 * Tests aer::IniFile, an in-memory INI document that is loaded from text or a file, queried and
 * edited without regard to case, and written back out. Loading keeps the order of sections and
 * keys and the comment lines, drops blank lines, strips \r, and merges a repeated section into its
 * first spelling. ToString writes a blank line before each section header and appends new sections
 * at the end. Writes whose names or text could not be read back are refused.
 */
#include "platform/inifile/inifile.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_root.h"

namespace {

TEST(IniFile, KeepsOrderCaseAndCommentsThroughARoundTrip) {
  aer::IniFile ini;
  ini.LoadFromString(
      "; exported mapping\n"
      "[Ports]\r\n"
      "COM5:=9600,n,8,1 \r\n"
      "  COM1: = 19200,e,7,2,x\n"
      "\n"
      "[Reverse]\n"
      "; listen ports\n"
      "Data=63950\n"
      "[ports]\n"
      "COM9:=115200,n,8,1\n");
  // [ports] merges into Ports, and the first spelling is the one reported.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Ports", "Reverse"}));
  EXPECT_EQ(ini.ReadSection("PORTS"), (std::vector<std::string>{"COM5:", "COM1:", "COM9:"}));
  // The stored value keeps its trailing blank and the blank after '='; only the key is trimmed.
  EXPECT_EQ(ini.ReadString("ports", "com5:", "none"), "9600,n,8,1 ");
  EXPECT_EQ(ini.ReadString("Ports", "COM1:", "none"), " 19200,e,7,2,x");
  EXPECT_EQ(ini.ReadString("Ports", "COM2:", "none"), "none");
  EXPECT_EQ(ini.ReadString("Nowhere", "COM5:", "fallback"), "fallback");

  // Replaces COM5:'s value in place; the key keeps its original spelling and position.
  ASSERT_TRUE(ini.WriteString("ports", "Com5:", "4800,o,7,2 "));
  ASSERT_TRUE(ini.WriteString("New", "Key", "v"));
  EXPECT_EQ(ini.ToString(),
            "; exported mapping\n"
            "\n[Ports]\n"
            "COM5:=4800,o,7,2 \n"
            "COM1:= 19200,e,7,2,x\n"
            "COM9:=115200,n,8,1\n"
            "\n[Reverse]\n"
            "; listen ports\n"
            "Data=63950\n"
            "\n[New]\n"
            "Key=v\n");
}

TEST(IniFile, IntegersSectionsAndKeys) {
  aer::IniFile ini;
  // Decimal with a sign, 0x hex and $ hex are parsed; trailing junk, an empty value or a missing
  // key give the default 7.
  ini.LoadFromString("[S]\nDec=-42\nHex=0x1F\nPascal=$ff\nBad=12ab\nEmpty=\n");
  EXPECT_EQ(ini.ReadInteger("S", "Dec", 7), -42);
  EXPECT_EQ(ini.ReadInteger("S", "Hex", 7), 31);
  EXPECT_EQ(ini.ReadInteger("S", "Pascal", 7), 255);
  EXPECT_EQ(ini.ReadInteger("S", "Bad", 7), 7);
  EXPECT_EQ(ini.ReadInteger("S", "Empty", 7), 7);
  EXPECT_EQ(ini.ReadInteger("S", "Missing", 7), 7);
  ASSERT_TRUE(ini.WriteInteger("S", "Port", 63966));
  EXPECT_EQ(ini.ReadInteger("s", "port", 0), 63966);

  EXPECT_TRUE(ini.SectionExists("s"));
  EXPECT_TRUE(ini.ValueExists("S", "EMPTY"));
  ini.DeleteKey("S", "empty");
  EXPECT_FALSE(ini.ValueExists("S", "Empty"));
  ini.EraseSection("S");
  EXPECT_FALSE(ini.SectionExists("S"));

  // Names and texts that could not be read back are refused.
  EXPECT_FALSE(ini.WriteString("", "k", "v"));
  EXPECT_FALSE(ini.WriteString("S", "", "v"));
  EXPECT_FALSE(ini.WriteString("S", "a=b", "v"));
  EXPECT_FALSE(ini.WriteString("S]", "k", "v"));
  EXPECT_FALSE(ini.WriteString("S", "k", "two\nlines"));
  EXPECT_FALSE(ini.WriteString("S", ";k", "v"));
  // Erasing S left no sections, and none of the refused writes created one.
  EXPECT_TRUE(ini.ReadSections().empty());
}

TEST(IniFile, SavesAndLoadsFiles) {
  aer::test::TempRoot root;
  std::string path = root.path() + "/export.ini";
  aer::IniFile ini;
  // A missing file loads as an empty document and returns true.
  EXPECT_TRUE(ini.LoadFromFile(path)) << "a missing file is an empty INI";
  ASSERT_TRUE(ini.WriteString("COM5", "IPAddress1", "192.168.1.10"));
  ASSERT_TRUE(ini.SaveToFile(path));
  aer::IniFile again;
  ASSERT_TRUE(again.LoadFromFile(path));
  EXPECT_EQ(again.ReadString("com5", "ipaddress1", ""), "192.168.1.10");
  EXPECT_FALSE(ini.SaveToFile(root.path() + "/no/such/dir/x.ini"));
  EXPECT_FALSE(again.LoadFromFile(root.path())) << "a directory cannot be read as INI";
}

}  // namespace
