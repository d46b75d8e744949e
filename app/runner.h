// The runner's commands; main.cpp only parses the command line.
#pragma once
