# The cores this script may run on, as CPUS (taskset, a cpuset); sourced by the benchmark
# scripts, which each split them their own way.
expand_cpus() {  # "0-6,8" -> "0 1 2 3 4 5 6 8"
  local part out=()
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then out+=($(seq "${part%-*}" "${part#*-}")); else out+=("$part"); fi
  done
  echo "${out[@]}"
}
CPUS=($(expand_cpus "$(taskset -cp $$ | sed 's/.*: //')"))
