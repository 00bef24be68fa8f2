// Libs/SunTime.h
// Sunrise and sunset in UTC for a UTC date and a place (degrees, north and east positive), and
// whether an instant lies in the night of its UTC date. Pure functions in double precision.
#pragma once
#include <cstdint>

// rise 1 sunrise, 0 sunset. 0 found (hour 0..23, minute, second, UTC); 1 the sun stays below
// the horizon; 2 it stays above (outputs 0 in both).
int sunTime(int year, int month, int day, double latitude, double longitude, int rise, int* hour, int* minute, int* second);
// 1 when the instant (epoch seconds) is in the night of its UTC date, else 0 (also for an
// instant that is not a number or lies outside the years 1970 to 9999). A latitude beyond a
// pole counts as the pole, a longitude is taken round the earth, and a position that is not a
// number has no sun (1 from sunTime, night).
int isNightPeriod(double epochSeconds, double latitude, double longitude);
// The event in UTC hours [0, 24) with the day-boundary handling: 0 found; 1 none, the sun above
// the horizon (or the event belongs to a neighbouring day); 2 none, the sun below.
int RiseSet(int year, int month, int day, double latitude, double longitude, double* out, int rise);
// The iterated event time in UTC hours from the estimate e0 (hours) at T (centuries of 36524
// days from 2000-01-01 12:00 UTC); 0 when the sun stays below, 180 when it stays above.
double CalcTime(double T, double latitude, double longitude, int rise, double e0);
// Epoch seconds of that date and time taken as UTC (second 0).
double AbsTime(int year, int month, int day, int hour, int minute);
double radian(double degrees);
double degree(double radians);
