#pragma once

// The update engine's step names, from a unit of their own: UpdateEngine.h
// and the packer's KxuPack.h each define kxu::kFlashSize.
#include <string>

std::string programStepName();
std::string eraseStepName();
std::string readBackStepName();
