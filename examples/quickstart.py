"""A first look at tarnwick: runs offline, needs no API key."""
import tarnwick

print("tarnwick", tarnwick.__version__)
print("sum_as_string(2, 3) =", tarnwick.sum_as_string(2, 3))
