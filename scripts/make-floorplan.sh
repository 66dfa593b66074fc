#!/bin/sh
# Draws demo/floorplan.png: the 20 m x 10 m demo hall at 50 pixels per metre (1000 x 500).
# The outer wall runs along the picture's edges, so the whole picture is its content box and
# "maprect=0,0,20,10" stretches it exactly over the hall.
set -e
out="${1:-$(dirname "$0")/../demo/floorplan.png}"
cjk=$(fc-match -f '%{file}' 'WenQuanYi Micro Hei' 2>/dev/null || true)
font_opt=""
if [ -n "$cjk" ]; then font_opt="-font $cjk"; fi
convert -size 1000x500 xc:'#F4F1EA' \
  -fill '#EAF1F6' -stroke none \
  -draw "rectangle 0,0 250,200" -draw "rectangle 750,0 1000,200" \
  -fill '#EEF3E8' -draw "rectangle 800,350 1000,500" \
  -stroke '#BFD3E6' -strokewidth 10 -fill none \
  -draw "line 320,110 680,110" -draw "line 320,110 320,420" -draw "line 320,420 720,420" \
  -draw "line 680,110 680,300" -draw "line 680,300 720,300" \
  -stroke '#A7B7C6' -strokewidth 1 -fill '#FFFFFF' \
  -draw "circle 330,440 330,455" -draw "circle 380,440 380,455" -draw "circle 430,440 430,455" \
  -stroke '#A89478' -strokewidth 2 -fill '#DCCFB6' \
  -draw "rectangle 30,30 110,70" -draw "rectangle 140,30 220,70" \
  -draw "rectangle 30,120 110,160" -draw "rectangle 140,120 220,160" \
  -draw "roundrectangle 800,60 950,140 20,20" \
  -draw "rectangle 420,200 580,250" \
  -stroke '#8FA07E' -fill '#CBD8BE' \
  -draw "rectangle 830,380 970,400" -draw "rectangle 830,430 970,450" -draw "rectangle 830,470 970,485" \
  -draw "rectangle 40,300 160,330" -draw "rectangle 40,360 160,390" -draw "rectangle 40,420 160,450" \
  -stroke '#7A8494' -strokewidth 5 -fill none \
  -draw "line 250,0 250,90" -draw "line 250,140 250,200" -draw "line 0,200 250,200" \
  -draw "line 750,0 750,90" -draw "line 750,150 750,200" -draw "line 750,200 1000,200" \
  -draw "line 800,350 800,400" -draw "line 800,450 800,500" -draw "line 800,350 1000,350" \
  -draw "line 0,260 180,260" \
  -stroke '#535B68' -strokewidth 10 -fill none -draw "rectangle 0,0 999,499" \
  -stroke none -fill '#8A96A8' $font_opt -pointsize 18 \
  -draw "text 92,105 '办公室'" -draw "text 840,175 '会议室'" -draw "text 870,370 '仓库'" \
  -draw "text 55,290 '货架区'" -draw "text 455,190 '工作台'" -draw "text 320,475 '充电桩'" \
  -depth 8 -type TrueColor -define png:color-type=2 "$out"
echo "wrote $out"
