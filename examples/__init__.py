"""A small traced web application: what an agent's Python layer does with zelkagent_core."""
