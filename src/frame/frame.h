// Everything the library frame offers the subsystems.
#pragma once

#include "frame/failure.h"
#include "frame/path.h"
#include "frame/report.h"
#include "frame/text.h"
