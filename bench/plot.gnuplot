# Throughput by body size for qzhttp, libcurl and the recv-loop limit, from the
# "series" rows of the benchmark's CSV. Run through scripts/bench-plot, which sets
# the variables csv and png.
set terminal pngcairo size 1000,620 font "sans,11"
set output png
set datafile separator comma
set key top left
set logscale xy
set xrange [700:400000000]
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set title "Throughput by body size over loopback (median; a new connection per request)"
set xlabel "body size"
set ylabel "MiB/s"
set xtics ("1 KiB" 1024, "4 KiB" 4096, "16 KiB" 16384, "64 KiB" 65536, \
    "256 KiB" 262144, "1 MiB" 1048576, "4 MiB" 4194304, "16 MiB" 16777216, \
    "64 MiB" 67108864, "256 MiB" 268435456)
# Columns: 1 section, 4 role, 5 body_bytes, 10 mib_per_s; the series rows of one role.
rows(role) = sprintf("< awk -F, '$1 == \"series\" && $4 == \"%s\"' '%s'", role, csv)
plot rows("subject") using 5:10 with linespoints lw 2 pt 7 title "qzhttp", \
     rows("baseline") using 5:10 with linespoints lw 2 pt 5 title "libcurl", \
     rows("limit") using 5:10 with linespoints lw 1 dt 2 pt 1 lc rgb "#777777" \
         title "limit (recv loop)"
