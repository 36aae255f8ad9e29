// Inline bodies of fan_out.hpp.
#pragma once
