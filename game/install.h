// Entering the module into the host's module list, and taking it out.
#pragma once

constexpr const char* kModuleListFile = "3rdparty.dat";
constexpr const char* kModuleListTemp = "newparty.dat";
constexpr const char* kNewsFile = "lognow.txt";
constexpr const char* kModuleEntryProgram = "TROVDM.EXE *";
constexpr const char* kModuleEntryName = "`7D`8uskmire";

void InstallModule();
void UninstallModule();
