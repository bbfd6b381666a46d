# The growth curve of `make bench`: ns per operation against the number of
# segments the live set fills, one line per allocator, both axes logarithmic.
#   gnuplot -e "data='bench/results/growth.dat'; out='bench/results/growth.png'" bench/growth.gp
if (!exists("data")) data = 'bench/results/growth.dat'
if (!exists("out")) out = 'bench/results/growth.png'
set terminal pngcairo size 900,560 font ",10"
set output out
set title "random 16..1024 B, the live set that fills N segments of 65024 bytes"
set xlabel "segments"
set ylabel "ns per operation"
set logscale xy
set grid
set key top left
columns = system("head -1 " . data . " | wc -w") + 0
plot for [i=2:columns] data using 1:i with linespoints title columnhead(i)
