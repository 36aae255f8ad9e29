// Inline bodies of broadcast.hpp.
#pragma once
