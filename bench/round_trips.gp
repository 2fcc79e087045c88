# The round-trip distributions of scripts/bench.sh: for each path, the fraction of calls
# (y) that took at most a given time (x, microseconds, log scale), the library beside
# its bare baseline. Run: gnuplot -e "folder='DIR'" bench/round_trips.gp > plot.svg
set terminal svg size 1200,760 dynamic font "sans,11"
set multiplot layout 2,3 title "Round trips on loopback: fraction of calls within a time (CORVUS beside the bare baseline)"
set logscale x
set xlabel "round trip (us)"
set ylabel "fraction of calls"
set yrange [0:1]
set key bottom right
set grid
file(name) = sprintf("%s/%s.dat", folder, name)
set title "UDP, null call"
plot file("BM_RoundTripUdpNull") using 1:2 with lines lw 2 title "CORVUS", \
     file("BM_RoundTripUdpNull_bare") using 1:2 with lines lw 2 dt 2 title "bare ping-pong"
set title "TCP, null call"
plot file("BM_RoundTripTcpNull") using 1:2 with lines lw 2 title "CORVUS", \
     file("BM_RoundTripTcpNull_bare") using 1:2 with lines lw 2 dt 2 title "bare ping-pong"
set title "in-process pair, null call"
plot file("BM_RoundTripRawNull") using 1:2 with lines lw 2 title "CORVUS", \
     file("BM_RoundTripRawNull_bare") using 1:2 with lines lw 2 dt 2 title "bare swap-copy"
set title "UDP, 1 KiB call"
plot file("BM_RoundTripUdp1K") using 1:2 with lines lw 2 title "CORVUS", \
     file("BM_RoundTripUdp1K_bare") using 1:2 with lines lw 2 dt 2 title "bare ping-pong"
set title "TCP, 1 KiB call"
plot file("BM_RoundTripTcp1K") using 1:2 with lines lw 2 title "CORVUS", \
     file("BM_RoundTripTcp1K_bare") using 1:2 with lines lw 2 dt 2 title "bare ping-pong"
set title "in-process pair, 1 KiB call"
plot file("BM_RoundTripRaw1K") using 1:2 with lines lw 2 title "CORVUS", \
     file("BM_RoundTripRaw1K_bare") using 1:2 with lines lw 2 dt 2 title "bare swap-copy"
unset multiplot
