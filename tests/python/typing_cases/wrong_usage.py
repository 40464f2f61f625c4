# Each marked line is a mistake that the type checker must report.
import vorel

p = vorel.Profiler()
p.observe_dict([1])  # expect-error
p.observe_dict({1: 2})  # expect-error
p.observe_dicts({"a": 1})  # expect-error
p.observe_dicts()  # expect-error
p.flush(1)  # expect-error
p.observe_arrow([{"a": 1}])  # expect-error
p.observe_arrow()  # expect-error
vorel.Profiler(1)  # expect-error
n: int = p.flush()  # expect-error
p.observe_dict({"a": 1}).count  # expect-error
vorel.Sketch()  # expect-error
p.merge_state("state")  # expect-error
p.merge_state()  # expect-error
t: str = p.flush_state()  # expect-error


class Sub(vorel.Profiler):  # expect-error
    pass
