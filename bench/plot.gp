# SPDX-License-Identifier: MIT
# Draws the scaling curves of one benchmark run as SVG images.
# Usage: gnuplot -e "dir='RESULTS_DIR'" bench/plot.gp
# report.py writes, for each curve NAME, NAME.dat (one data block per series:
# x and value, in the unit that the y label names) and NAME.labels (title, x
# label, y label, the axis bounds "xmin xmax ymin ymax" with y at whole
# decades around the data, the date and machine of the run, then one series
# label per line); this script draws NAME.svg beside them.
if (!exists("dir")) dir = "."
curves = "lock_scaling match_names match_complexity match_worst ini_load events_queue events_raisers alloc_scan"
set terminal svg size 820,460 dynamic enhanced font "sans,12" background "white"
set encoding utf8
set bmargin 4
set grid
set key top left box opaque noenhanced
set logscale xy
set format y "%g"
set style data linespoints
do for [c in curves] {
  labels = dir . "/" . c . ".labels"
  if (int(system("test -s '" . labels . "' && echo 1 || echo 0"))) {
    line(k) = system(sprintf("sed -n %dp '%s'", k, labels))
    n = int(system("wc -l < '" . labels . "'")) - 5
    bounds = line(4)
    set xrange [real(word(bounds, 1)):real(word(bounds, 2))]
    set yrange [real(word(bounds, 3)):real(word(bounds, 4))]
    stamp = line(5)
    set label 1 stamp at screen 0.99, screen 0.015 right font ",9" noenhanced
    # Sweeps over powers of two read better on a base-2 axis.
    if (c eq "lock_scaling" || c eq "events_raisers" || c eq "match_complexity") {
      set logscale x 2
      set format x "%g"
    } else {
      set logscale x 10
      set format x "%g"
    }
    if (c eq "match_worst") {
      set key outside right top
    } else {
      set key inside top left
    }
    set output dir . "/" . c . ".svg"
    set title line(1) noenhanced
    set xlabel line(2) noenhanced
    set ylabel line(3) noenhanced
    plot for [i = 0:n - 1] dir . "/" . c . ".dat" index i using 1:2 with linespoints lw 2 pt 7 ps 0.8 title line(i + 6) noenhanced
    unset output
  }
}
